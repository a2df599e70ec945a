#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/charset.h"
#include "utilities/util/json.h"

using util::Json;

namespace {

const std::string kZhongWenGbk = "\xD6\xD0\xCE\xC4";  // 中文 in CP936
const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kFffd = "\xEF\xBF\xBD";

class JsonHooksTest : public ::testing::Test {
protected:
    void SetUp() override { plat::set_charsets("UTF-8", "UTF-8"); }
    void TearDown() override { plat::set_charsets("", ""); }
};

class JsonHooksLegacyTest : public JsonHooksTest {
protected:
    void SetUp() override { plat::set_charsets("CP936", "CP936"); }
};

// The raw UTF-8 bytes a JSON string holds, without passing the reading hook.
std::string raw(const Json& j) {
    return j.get_ref<const std::string&>();
}

// Every way a narrow text enters a JSON value passes the writing hook: with a
// CP936 system, text that is not UTF-8 arrives as UTF-8 whichever way it took.
TEST_F(JsonHooksLegacyTest, EveryWriteConvertsNarrowText) {
    const std::string s = kZhongWenGbk;
    const char* p = s.c_str();
    char array[5] = {'\xD6', '\xD0', '\xCE', '\xC4', '\0'};
    char* mutable_p = array;

    Json assigned;
    assigned = s;
    Json constructed(s);
    Json from_pointer(p);
    Json from_array(array);
    Json from_mutable_pointer(mutable_p);
    Json from_view = std::string_view(s);
    Json object;
    object["name"] = s;
    object["c"] = p;
    Json array_json = Json::array();
    array_json.push_back(s);
    array_json.emplace_back(p);
    Json init = {{"k", s}, {"list", {s, p}}};
    Json from_vector = std::vector<std::string>{s, "abc"};
    Json from_map = std::map<std::string, std::string>{{"m", s}};

    for (const Json* j :
         {&assigned, &constructed, &from_pointer, &from_array, &from_mutable_pointer, &from_view})
        EXPECT_EQ(raw(*j), kZhongWenUtf8);
    EXPECT_EQ(raw(object["name"]), kZhongWenUtf8);
    EXPECT_EQ(raw(object["c"]), kZhongWenUtf8);
    EXPECT_EQ(raw(array_json[0]), kZhongWenUtf8);
    EXPECT_EQ(raw(array_json[1]), kZhongWenUtf8);
    EXPECT_EQ(raw(init["k"]), kZhongWenUtf8);
    EXPECT_EQ(raw(init["list"][1]), kZhongWenUtf8);
    EXPECT_EQ(raw(from_vector[0]), kZhongWenUtf8);
    EXPECT_EQ(raw(from_vector[1]), "abc");
    EXPECT_EQ(raw(from_map["m"]), kZhongWenUtf8);
    EXPECT_EQ(object.dump(),
              "{\"c\":\"" + kZhongWenUtf8 + "\",\"name\":\"" + kZhongWenUtf8 + "\"}");
}

// Every way a narrow text leaves a JSON value passes the reading hook.
TEST_F(JsonHooksLegacyTest, EveryReadConvertsToOemText) {
    Json j = Json::parse("{\"name\":\"" + kZhongWenUtf8 + "\",\"list\":[\"" + kZhongWenUtf8 +
                         "\",\"x\"]}");
    EXPECT_EQ(raw(j["name"]), kZhongWenUtf8);  // parsed strings stay UTF-8 inside
    EXPECT_EQ(j["name"].get<std::string>(), kZhongWenGbk);
    EXPECT_EQ(j.value("name", std::string("default")), kZhongWenGbk);
    EXPECT_EQ(j.value("name", "default"), kZhongWenGbk);
    std::string implicit = j["name"];
    EXPECT_EQ(implicit, kZhongWenGbk);
    std::string target;
    j["name"].get_to(target);
    EXPECT_EQ(target, kZhongWenGbk);
    EXPECT_EQ(j["list"].get<std::vector<std::string>>(),
              (std::vector<std::string>{kZhongWenGbk, "x"}));
}

TEST_F(JsonHooksLegacyTest, RoundTripThroughText) {
    std::vector<std::string> names{kZhongWenGbk, "plain", ""};
    Json j;
    j["names"] = names;
    j["one"] = kZhongWenGbk;
    Json back = Json::parse(j.dump());
    EXPECT_EQ(back["names"].get<std::vector<std::string>>(), names);
    EXPECT_EQ(back["one"].get<std::string>(), kZhongWenGbk);
}

TEST_F(JsonHooksTest, ValidUtf8AndAsciiAreWrittenUnchanged) {
    for (const std::string& s :
         {std::string(), std::string("abc"), kZhongWenUtf8, std::string("\xF0\x9F\x98\x80")}) {
        Json j = s;
        EXPECT_EQ(raw(j), s);
    }
    // Valid UTF-8 is kept as it is even on a CP936 system.
    plat::set_charsets("CP936", "CP936");
    Json j = kZhongWenUtf8;
    EXPECT_EQ(raw(j), kZhongWenUtf8);
}

TEST_F(JsonHooksTest, InvalidUtf8IsWrittenConverted) {
    Json j;
    j["bad"] = std::string("a\xFF") + "b";
    j["cut"] = "\xE4\xB8";
    EXPECT_EQ(raw(j["bad"]), "a" + kFffd + "b");
    EXPECT_EQ(raw(j["cut"]), kFffd);
    // The document stays serialisable: every string in it is valid UTF-8.
    EXPECT_NO_THROW(j.dump());
}

TEST_F(JsonHooksTest, NonStringValuesLeaveTheTargetUnchanged) {
    Json j = Json::parse(R"({"n":5,"b":true,"z":null,"o":{"a":"x"},"a":["x"],"e":""})");
    for (const char* key : {"n", "b", "z", "o", "a"}) {
        SCOPED_TRACE(key);
        std::string target = "kept";
        EXPECT_NO_THROW(j[key].get_to(target));
        EXPECT_EQ(target, "kept");
        // get and value start from an empty text, which the hook leaves as it is.
        EXPECT_EQ(j[key].get<std::string>(), "");
        EXPECT_EQ(j.value(key, std::string("default")), "");
    }
    EXPECT_EQ(j.value("missing", std::string("default")), "default");
    std::string target = "kept";
    j["e"].get_to(target);
    EXPECT_EQ(target, "");
}

TEST_F(JsonHooksTest, ConversionErrorLeavesTheValueUnchanged) {
    Json j = Json::parse(R"({"name":"old","list":["a"]})");
    plat::set_charsets("NO-SUCH-CHARSET-42", "NO-SUCH-CHARSET-42");
    try {
        j["name"] = std::string("\xFF");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), util::kErrorInConversion);
    }
    EXPECT_THROW(j["list"].push_back("\xFF"), std::runtime_error);
    EXPECT_EQ(j.dump(), R"({"list":["a"],"name":"old"})");
    // ASCII needs no conversion and still works.
    j["name"] = "new";
    EXPECT_EQ(raw(j["name"]), "new");

    // A failed read: the target holds the UTF-8 bytes and the error propagates.
    std::string target = "before";
    EXPECT_THROW(j["name"].get_to(target), std::runtime_error);
    EXPECT_EQ(target, "new");
}

}  // namespace
