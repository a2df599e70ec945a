// The node history of the settings file.
#include <gtest/gtest.h>

#include "model_test_util.h"
#include "utilities/model/node_record.h"

using model::NodeRecord;
using model::NodeRecordList;
using model::NodeRecordMap;
using model_test::fault_of;
using model_test::parse;
using model_test::type_error;
using util::Json;

namespace {

const NodeRecordList kHistory{
    {{"HK-1", "03-07", "198.51.100.1", 7000}, {"JP-2", "03-05", "198.51.100.9", 65535}}};

TEST(NodeRecord, EntryIsWrittenAsAPair) {
    Json entry;
    model::node_record_entry_to_json(entry, 12, kHistory);
    EXPECT_EQ(
        entry.dump(),
        R"([12,{"vec_node_record":[)"
        R"({"node_name":"HK-1","selected_time":"03-07","server_ip":"198.51.100.1","server_port":7000},)"
        R"({"node_name":"JP-2","selected_time":"03-05","server_ip":"198.51.100.9","server_port":65535}]}])");
    EXPECT_TRUE(entry[1]["vec_node_record"][0]["server_port"].is_number_unsigned());
}

TEST(NodeRecord, MapInAscendingOrderAndBack) {
    NodeRecordMap map;
    map[12] = kHistory;
    map[3] = NodeRecordList{{{"A", "01-01", "192.0.2.1", 1}}};
    map[-4] = NodeRecordList{};
    Json j;
    model::node_record_map_to_json(j, map);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0][0], -4);
    EXPECT_EQ(j[1][0], 3);
    EXPECT_EQ(j[2][0], 12);
    NodeRecordMap back;
    model::node_record_map_from_json(j, back);
    EXPECT_EQ(back, map);
}

TEST(NodeRecord, ReadingTable) {
    struct Case {
        const char* json;
        NodeRecord rec;
    };
    const Case cases[] = {
        {"{}", {}},
        {R"({"node_name": 5, "server_ip": "1.2.3.4", "server_port": 70000})",
         {"", "", "1.2.3.4", 4464}},
        {R"({"server_port": -1, "selected_time": "12-31"})", {"", "12-31", "", 65535}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(parse(c.json).get<NodeRecord>(), c.rec);
    }
}

TEST(NodeRecord, FirstEntryOfAnAreaCounts) {
    NodeRecordMap map;
    model::node_record_map_from_json(parse(R"([[7, {"vec_node_record": [{"node_name": "first"}]}],
                  [7, {"vec_node_record": [{"node_name": "second"}]}],
                  [8, {}]])"),
                                     map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[7].vec_node_record.at(0).node_name, "first");
    EXPECT_TRUE(map[8].vec_node_record.empty());
}

TEST(NodeRecord, FaultsTable) {
    struct Case {
        const char* json;
        int id;
        std::string text;
    };
    const Case cases[] = {
        {"{}", 302, "type must be array, but is object"},
        {"[5]", 302, "type must be array, but is number"},
        {"[[1]]", 401, "array index 1 is out of range"},
        {R"([["1", {}]])", 302, "type must be number, but is string"},
        {R"([[1, []]])", 306, "cannot use value() with array"},
        {R"([[1, {"vec_node_record": {}}]])", 302, "type must be array, but is object"},
        {R"([[1, {"vec_node_record": [{"server_port": "80"}]}]])", 302,
         "type must be number, but is string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        NodeRecordMap map{{1, kHistory}};
        const auto fault = fault_of([&] { model::node_record_map_from_json(parse(c.json), map); });
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->id, c.id);
        EXPECT_NE(fault->what.find(c.text), std::string::npos) << fault->what;
        EXPECT_EQ(map.size(), 1u);  // untouched
    }
}

}  // namespace
