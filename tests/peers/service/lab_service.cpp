/*
 * Serves a lab version of an account and configuration service to a client. `start` checks the
 * 27-character data key, makes test certificates, starts a `ServicePeer` on the configured host
 * and port, writes RC4-encrypted JSON configuration files and generated pictures, serves them, and
 * then scripts the API replies by message type. `write_client_data` must follow a successful
 * `start`, since it copies the files `start` installs. The responders capture `this`, so the
 * service must outlive any use of `peer_`; the destructor stops it.
 */
#include "tests/peers/service/lab_service.h"

#include <cairo.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace peer {

// Three goods are made into cards whose buttons pass a `create_order` JSON to `call_app` when the
// page runs inside the app. `call_js` handles the two acks: it shows the phone number from the
// login info, or the order id or error from the order. On load the page asks for the login info.
std::string lab_recharge_page() {
    std::string cards;
    const struct {
        int id;
        const char* name;
        const char* what;
        const char* price;
    } goods[] = {{1, "月卡", "30 天加速", "¥30"},
                 {2, "季卡", "90 天加速", "¥78"},
                 {3, "年卡", "365 天加速", "¥268"}};
    for (const auto& g : goods) {
        cards += std::string("<div class=card><b>") + g.name + "</b><p>" + g.what +
                 "</p><p class=price>" + g.price + "</p><button onclick=\"order(" +
                 std::to_string(g.id) + ")\">购买</button></div>";
    }
    return "<!doctype html><html lang=zh-CN><meta charset=utf-8><title>会员充值</title><style>"
           "body{margin:0;background:#f3f5fb;color:#262b3c;font-family:'Noto Sans CJK SC',"
           "'Source Han Sans SC','WenQuanYi Micro Hei',sans-serif}"
           "header{background:#3b57e3;color:#fff;padding:16px 28px;font-size:22px}"
           "#user{float:right;font-size:14px;padding-top:5px}"
           ".cards{display:flex;gap:18px;padding:24px 28px}"
           ".card{flex:1;background:#fff;border-radius:8px;padding:18px 20px;"
           "box-shadow:0 1px 4px #0002}.card b{font-size:18px}.price{color:#e3573b;font-size:18px}"
           "button{font-family:inherit;border:0;border-radius:4px;background:#3b57e3;color:#fff;"
           "padding:6px 22px;"
           "font-size:14px;cursor:pointer}#answer{padding:0 28px;color:#666}</style>"
           "<header>会员充值<span id=user></span></header><div class=cards>" +
           cards +
           "</div><p id=answer>实验环境：订单会被服务拒绝，不会付款。</p><script>"
           "function call_js(t){var a=JSON.parse(t);"
           "if(a.msg_type=='get_login_info_ack'){document.getElementById('user').textContent="
           "a.phone_num?('账号 '+a.phone_num):'未登录';}"
           "if(a.msg_type=='create_order_ack'){document.getElementById('answer').textContent="
           "a.error_code==0?('订单 '+a.order_id):('下单失败：'+(a.error_info||a.error_code));}}"
           "function order(id){if(window.call_app)call_app(JSON.stringify("
           "{msg_type:'create_order',good_id:id,pay_type:1}));}"
           "if(window.call_app)call_app('{\"msg_type\":\"get_login_info\"}');"
           "</script></html>";
}

namespace {

// `kLabGameId` is shared by `game()`, the picture file names and the user settings; `kRefused` is
// the error code of every refusal.
constexpr int kLabGameId = 9001;
constexpr int kLabAreaId = 900101;
constexpr const char* kLabArea = "Lab";
constexpr int kRefused = 1001;

// Opening truncates, and the stream's failure state is sticky, so the flush result reflects a
// failed open or write too.
bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// The cairo write callback appends each chunk to the `std::string` passed as the closure and never
// reports an error.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A picture of the lab: a two-colour gradient with a title and a line of text.
std::string lab_picture(int width, int height, double r, double g, double b,
                        const std::string& title, const std::string& line) {
    // The gradient runs from (r,g,b) at the top left to ×0.35 with blue +0.2 at the bottom right;
    // for example, 0.10, 0.55, 0.95 ends at 0.035, 0.1925, 0.5325. The text is height/7 and
    // height/14 high, about 45.7 and 22.9 at height 320. The bytes are PNG whatever the file name
    // says.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(fill, 0, r, g, b);
    cairo_pattern_add_color_stop_rgb(fill, 1, r * 0.35, g * 0.35, b * 0.35 + 0.2);
    cairo_set_source(cr, fill);
    cairo_paint(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, height / 7.0);
    cairo_move_to(cr, width * 0.08, height * 0.45);
    cairo_show_text(cr, title.c_str());
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, height / 14.0);
    cairo_move_to(cr, width * 0.08, height * 0.65);
    cairo_show_text(cr, line.c_str());
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append_png, &png);
    cairo_surface_destroy(surface);
    return png;
}

// Local time with no zone suffix.
std::string today_iso() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the refusal code, level 1 and a null response.
Script refuse(const std::string& text) {
    Script s;
    s.error_code = kRefused;
    s.error_descripte = text;
    s.error_level = 1;
    s.response = nullptr;
    return s;
}

Script answer(nlohmann::json payload) {
    Script s;
    s.response = std::move(payload);
    return s;
}

// Returns an empty string for a non-object body, a missing key or a non-string value.
std::string text_of(const nlohmann::json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return {};
    return body[key].get<std::string>();
}

}  // namespace

// RC4: the key schedule permutes `s`, then each byte is XORed with the next keystream byte, so the
// same call encrypts and decrypts. An empty key returns the data unchanged.
std::string rc4(const std::string& key, const std::string& data) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    if (key.empty())
        return data;
    // Key bytes repeat cyclically through the 256 steps.
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[static_cast<std::size_t>(i) % key.size()])) &
            0xff;
        std::swap(s[i], s[j]);
    }
    std::string out(data.size(), '\0');
    for (std::size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        out[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ s[(s[i] + s[j]) & 0xff]);
    }
    return out;
}

std::string md5_hex(const std::string& data) {
    // The digest is written in lowercase hex, two characters per byte, so MD5's 16 bytes give 32
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

LabService::LabService(LabConfig config) : config_(std::move(config)) {}

LabService::~LabService() {
    stop();
}

// Order matters: `write_files` needs the started `peer_` to serve folders, and `script_api` comes
// last. `why` is dereferenced without a check, so it must not be null.
bool LabService::start(std::string* why) {
    if (config_.data_key.size() != 27) {
        *why = "the lab's data-file key must be 27 characters";
        return false;
    }
    const std::string pki_dir = config_.folder + "/pki";
    // Failure is ignored, which lets an existing folder pass; `make_test_pki` reports what
    // actually fails.
    mkdir(pki_dir.c_str(), 0700);
    const bool loopback = config_.host == "127.0.0.1" || config_.host == "::1";
    // A non-loopback host is passed as "IP:host" to the certificate maker; loopback hosts pass an
    // empty string.
    if (!make_test_pki(pki_dir, pki_, loopback ? "" : "IP:" + config_.host)) {
        *why = "cannot make the lab's certificates in " + pki_dir;
        return false;
    }
    peer_ = std::make_unique<ServicePeer>(true, pki_.server_cert, pki_.server_key);
    peer_->set_bind_address(config_.host, config_.port);
    if (!peer_->start()) {
        *why = "cannot serve on " + config_.host +
               (config_.port ? ":" + std::to_string(config_.port) : std::string());
        return false;
    }
    if (!write_files(why))
        return false;
    script_api();
    return true;
}

void LabService::stop() {
    if (peer_)
        peer_->stop();
}

// `config_file_info` starts empty; `write_files` appends one entry per listed file.
nlohmann::json LabService::product() const {
    const std::string base = base_url();
    nlohmann::json files = nlohmann::json::array();
    return {
        {"account_url", api_url()},
        {"upload_url", base + "/upload/"},
        {"ctrl_center_url", base + "/center/"},
        {"notice_url", base + "/notice/posts?categories=1"},
        {"config_file_url", base + "/config/"},
        {"recharge_url", base + "/center/recharge"},
        {"ke_fu_url", base + "/center/service"},
        {"config_file_path", "./data/"},
        {"config_file_info", files},
    };
}

nlohmann::json LabService::version() const {
    return {{"version", config_.client_version}, {"role_id", "common"}};
}

// The two picture MD5s come from the same `lab_picture` arguments that `write_files` writes, so
// the arguments must change together in both places.
nlohmann::json LabService::game() const {
    const nlohmann::json process = {
        {"str_process_name", config_.game_process}, {"acc_tcp", true}, {"acc_udp", true}};
    const nlohmann::json game = {
        {"hot", 9},
        {"game_id", kLabGameId},
        {"name", "Lab Download"},
        {"ex_name", "Lab"},
        {"letter_name", "LD"},
        {"game_type", {"tool"}},
        {"card_image_md5", md5_hex(lab_picture(240, 320, 0.10, 0.55, 0.95, "Lab", "download"))},
        {"acc_bk_image_md5",
         md5_hex(lab_picture(800, 450, 0.15, 0.35, 0.75, "Lab Download", "through the lab relay"))},
        {"area_game_info",
         {{{"area_game_id", kLabAreaId},
           {"game_area", kLabArea},
           {"acc_line_type", 1},
           {"acc_mode", 16},
           {"is_foreign_game", true},
           {"process_info", {process}}}}},
    };
    return {
        {"game_area", {{{"area_name", kLabArea}, {"area_type", 1}}}},
        {"common_setting",
         {{"route_file_url", base_url() + "/route/"},
          {"game_image_url", base_url() + "/img/game/"},
          {"game_introduce_url", base_url() + "/center/game/"},
          {"wintun_enable", true}}},
        {"game_type_list", {"tool"}},
        {"library_show_list", {"hot"}},
        {"global_process", nlohmann::json::array()},
        {"global_acc_tip", nlohmann::json::array()},
        {"mobile_game_info", {game}},
    };
}

// Lists the one relay node under both entries.
nlohmann::json LabService::server() const {
    const nlohmann::json node = {
        {"ip", config_.relay_ip}, {"port", config_.relay_port}, {"name", "Lab-1"}};
    return {{"entrys",
             {{{"entry_name", "common_acc_node"},
               {"groups", {{{"group_name", kLabArea}, {"servers", {node}}}}}},
              {{"entry_name", "down_load_node"},
               {"groups", {{{"group_name", "Lab Download"}, {"servers", {node}}}}}}}}};
}

bool LabService::write_files(std::string* why) {
    // Each file is written twice: into the config folder, which is served at "/config/", and into
    // the installed folder, which `write_client_data` copies from.
    const std::string config_dir = config_.folder + "/config";
    const std::string installed = installed_folder();
    const std::string pictures = config_.folder + "/img";
    for (const std::string& d : {config_dir, installed, pictures, pictures + "/game",
                                 pictures + "/game/card", pictures + "/game/acc_bk"})
        mkdir(d.c_str(), 0755);

    // The listed files first: the product file names them with their MD5.
    const std::pair<const char*, nlohmann::json> listed[] = {
        {"version.qb", version()}, {"game.qb", game()}, {"server.qb", server()}};
    nlohmann::json product_doc = product();
    for (const auto& [name, doc] : listed) {
        // The MD5 is taken over the encrypted bytes, exactly as they are written.
        const std::string bytes = rc4(config_.data_key, doc.dump());
        product_doc["config_file_info"].push_back({{"md5", md5_hex(bytes)}, {"file_name", name}});
        if (!write_file(config_dir + "/" + name, bytes) ||
            !write_file(installed + "/" + name, bytes)) {
            *why = std::string("cannot write ") + name;
            return false;
        }
    }
    const std::string product_bytes = rc4(config_.data_key, product_doc.dump());
    if (!write_file(config_dir + "/product.qb", product_bytes) ||
        !write_file(installed + "/product.qb", product_bytes)) {
        *why = "cannot write product.qb";
        return false;
    }
    const std::string id = std::to_string(kLabGameId);
    if (!write_file(pictures + "/game/card/" + id + ".jpeg",
                    lab_picture(240, 320, 0.10, 0.55, 0.95, "Lab", "download")) ||
        !write_file(
            pictures + "/game/acc_bk/" + id + "_acc_bk.jpeg",
            lab_picture(800, 450, 0.15, 0.35, 0.75, "Lab Download", "through the lab relay")) ||
        !write_file(pictures + "/lab_ad.png",
                    lab_picture(520, 320, 0.95, 0.45, 0.15, "Vestorila lab",
                                "a lab service of this machine"))) {
        *why = "cannot write the lab's pictures";
        return false;
    }
    // The folders are served only after their files are written.
    peer_->serve_folder("/config/", config_dir);
    peer_->serve_folder("/img/", pictures);

    // The notices carry the date the service started.
    const std::string date = today_iso();
    const nlohmann::json notices = nlohmann::json::array({
        {{"title", {{"rendered", "Welcome to the Vestorila lab"}}},
         {"link", base_url() + "/center/notice/1"},
         {"date", date}},
        {{"title", {{"rendered", "The lab's relay node Lab-1 is up"}}},
         {"link", base_url() + "/center/notice/2"},
         {"date", date}},
    });
    peer_->serve_file("/notice/posts", FileScript{200, 0, notices.dump(), false});
    // The web site the About window's links open.
    peer_->serve_file("/site/", FileScript{200, 0,
                                           "<!doctype html><meta charset=\"utf-8\">"
                                           "<title>Vestorila</title><h1>Vestorila 加速器</h1>"
                                           "<p>The lab's web site.</p>\n",
                                           false});
    peer_->serve_file("/center/recharge",
                      FileScript{200, 0, lab_recharge_page(), false, "text/html; charset=utf-8"});
    return true;
}

// Copies the four files from the installed folder; a missing file leaves `in` failed. It then
// writes the user settings under the same key, with the lab game selected and the stored password
// digest.
bool LabService::write_client_data(const std::string& data_folder, std::string* why) const {
    for (const char* name : {"product.qb", "version.qb", "game.qb", "server.qb"}) {
        std::ifstream in(installed_folder() + "/" + name, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in || !write_file(data_folder + "/" + name, bytes.str())) {
            *why = std::string("cannot copy ") + name + " into " + data_folder;
            return false;
        }
    }
    const nlohmann::json settings = {{"acc_game", {kLabGameId}},
                                     {"save_passwd", true},
                                     {"account", config_.phone},
                                     {"accountpwd", passwd_md5()},
                                     {"main_close_exit", 1}};
    if (!write_file(data_folder + "/user_data.qb", rc4(config_.data_key, settings.dump()))) {
        *why = "cannot write user_data.qb into " + data_folder;
        return false;
    }
    return true;
}

// The request body is `envelope["request"]`, or null. A digest login compares against
// `passwd_md5()`, a plain login against the configured password. Success and refusal are both
// delayed by `sign_in_delay_ms`.
Script LabService::login(const Recorded& r, bool digest) const {
    const nlohmann::json body =
        r.envelope.is_object() && r.envelope.contains("request") ? r.envelope["request"] : nullptr;
    const std::string phone = text_of(body, "phone_num");
    const std::string password = text_of(body, "user_passwd");
    const std::string expected = digest ? passwd_md5() : config_.password;
    if (phone != config_.phone || password != expected) {
        Script refused = refuse("wrong phone number or password (the lab has one account)");
        refused.delay_ms = config_.sign_in_delay_ms;
        return refused;
    }
    const std::int64_t now = now_ms();
    // `user_key` hashes the phone number with the current milliseconds, so it differs per login.
    // VIP runs 30 × 24 × 3600 × 1000 = 2592000000 ms ahead, and the last login is 86400000 ms
    // back.
    Script accepted = answer({{"phone_num", config_.phone},
                              {"passwd_md5", passwd_md5()},
                              {"user_key", md5_hex(config_.phone + std::to_string(now))},
                              {"server_time", now},
                              {"user_vip_time", now + 30LL * 24 * 3600 * 1000},
                              {"vip_type", 100},
                              {"heart_beat_time", config_.heart_beat_ms},
                              {"last_login_time", now - 24LL * 3600 * 1000}});
    accepted.delay_ms = config_.sign_in_delay_ms;
    return accepted;
}

// `script` gives a fixed reply; `respond` computes one per request from the recorded message.
void LabService::script_api() {
    const std::string base = base_url();
    Script start_up = answer({{"ad_list",
                               {{{"ad_type", "main_popup_ad"},
                                 {"ad_unit_list",
                                  {{{"image_url", base + "/img/lab_ad.png"},
                                    {"action_type", 0},
                                    {"url", ""},
                                    {"popup_ad_show_type", 0}}}}}}},
                              {"update_info",
                               {{"common_version", config_.client_version},
                                {"common_force_update", false},
                                {"common_url", ""},
                                {"common_app_md5", ""},
                                {"specific_client_version_array", nlohmann::json::array()}}}});
    start_up.delay_ms = config_.start_up_delay_ms;
    peer_->script("client_start_up", start_up);
    peer_->respond("phone_num_login", [this](const Recorded& r) { return login(r, false); });
    peer_->respond("phone_num_md5_login", [this](const Recorded& r) { return login(r, true); });
    for (const char* type :
         {"phone_num_register", "phone_num_modify_passwd", "send_phone_check_code"})
        peer_->script(type, refuse("the lab has one account and sends no check codes"));
    peer_->respond("client_heart_beat", [this](const Recorded& r) {
        const nlohmann::json body = r.envelope.is_object() && r.envelope.contains("request")
                                        ? r.envelope["request"]
                                        : nullptr;
        // A heartbeat is refused unless it names the lab's phone number.
        if (text_of(body, "phone_num") != config_.phone)
            return refuse("not signed in");
        const std::int64_t now = now_ms();
        return answer({{"phone_num", config_.phone},
                       {"server_time", now},
                       {"user_vip_time", now + 30LL * 24 * 3600 * 1000},
                       {"vip_type", 100},
                       {"heart_beat_time", config_.heart_beat_ms}});
    });
    peer_->respond("order_query", [this](const Recorded&) {
        const std::int64_t now = now_ms();
        // One paid order, created 3600000 ms and completed 3500000 ms before now.
        return answer({{"order_list",
                        {{{"order_id", 1},
                          {"create_time", now - 3600 * 1000},
                          {"complete_time", now - 3500 * 1000},
                          {"user_id", 1},
                          {"phone_num", config_.phone},
                          {"goods_id", 1},
                          {"goods_describe", "Lab membership, 30 days"},
                          {"goods_price", 0},
                          {"receipt_amount", 0},
                          {"platform", "windows"},
                          {"role_id", "common"},
                          {"order_state", 1000},
                          {"order_result_info", "paid"},
                          {"pay_type", 1}}}}});
    });
    // The lab takes no payment: an order is refused with the reason.
    peer_->script("order_create", refuse("the lab takes no payment"));
    // These are accepted with a null response.
    peer_->script("user_feed_back", answer(nullptr));
    peer_->script("client_count_event", answer(nullptr));
}

}  // namespace peer
