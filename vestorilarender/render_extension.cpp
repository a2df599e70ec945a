// The page side of the page bridge, loaded by every web process of the
// program's browser context.
//
// Every frame's global object gets a function call_app(text) when its window
// object is cleared. A call sends the view the message "call_app" with the
// text, the calling frame's own document address and the main frame's; a
// function kept from a document the frame no longer holds sends nothing. The
// program's answers come back as "call_js" with the text and the origin the
// program judged; they run as call_js("...") in the main frame, and only
// while the main frame still shows that origin.
//
// Nothing here is logged: the texts carry the user's login key and payment
// data.
#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include "webview/bridge_rules.h"

namespace {

// A world of the module's own: page scripts cannot reach its objects, so
// what it reads of a document is the browser's, not what the page made up.
WebKitScriptWorld* g_private_world = nullptr;
WebKitWebExtension* g_extension = nullptr;

// The frame a call_app function belongs to, its page, and the document it
// was installed for.
struct FrameRef {
    GWeakRef frame;
    guint64 page_id;
    guint64 document;
};

// Every window-object-cleared starts a new document in its frame and takes
// the next number; the frame keeps the number of the document it holds. A
// frame object outlives its documents, so a call_app kept by a page from an
// earlier document of a frame would otherwise speak for whatever document
// the frame holds now.
guint64 g_last_document = 0;
GQuark document_quark() {
    static GQuark q = g_quark_from_static_string("vestorila-document");
    return q;
}

guint64 frame_document(WebKitFrame* frame) {
    auto* n = static_cast<guint64*>(g_object_get_qdata(G_OBJECT(frame), document_quark()));
    return n != nullptr ? *n : 0;
}

void set_frame_document(WebKitFrame* frame, guint64 document) {
    auto* n = g_new(guint64, 1);
    *n = document;
    g_object_set_qdata_full(G_OBJECT(frame), document_quark(), n, g_free);
}

void free_frame_ref(gpointer p) {
    auto* ref = static_cast<FrameRef*>(p);
    g_weak_ref_clear(&ref->frame);
    delete ref;
}

// The security origin of the frame's document as the browser holds it
// (inherited by about:blank and srcdoc documents), serialized; "" when
// it has none.
std::string document_origin(WebKitFrame* frame) {
    std::string out;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, g_private_world);
    if (ctx == nullptr)
        return out;
    JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1);
    if (v != nullptr && jsc_value_is_string(v)) {
        gchar* s = jsc_value_to_string(v);
        out = webview::origin_text(s != nullptr ? s : "");
        g_free(s);
    }
    if (v != nullptr)
        g_object_unref(v);
    g_object_unref(ctx);
    return out;
}

// The address the program judges the calling frame by: its own document's
// address; for a document that inherits its origin (about:blank, srcdoc)
// that origin. "" when the two disagree (the address is not the document
// the frame holds).
std::string sender_address(WebKitFrame* frame) {
    const char* uri = webkit_frame_get_uri(frame);
    std::string address = uri != nullptr ? uri : "";
    std::string held = document_origin(frame);
    if (address == "about:blank" || address.rfind("about:srcdoc", 0) == 0)
        return held.empty() ? address : held + "/";
    std::string own = webview::origin_text(address);
    if (!own.empty() && own != held)
        return "";
    return address;
}

void call_app(GPtrArray* args, gpointer user_data) {
    // No argument: nothing is sent.
    if (args == nullptr || args->len == 0)
        return;
    auto* ref = static_cast<FrameRef*>(user_data);
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref->frame));
    if (frame == nullptr)
        return;
    // A function of a document the frame no longer holds sends nothing.
    if (frame_document(frame) != ref->document) {
        g_object_unref(frame);
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, ref->page_id);
    if (page == nullptr) {
        g_object_unref(frame);
        return;
    }
    auto* first = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
    std::string text;
    if (first != nullptr && jsc_value_is_string(first)) {
        gchar* s = jsc_value_to_string(first);
        text = s != nullptr ? s : "";
        g_free(s);
    }
    std::string sender = sender_address(frame);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* main = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const char* main_uri = main != nullptr ? webkit_frame_get_uri(main) : nullptr;
    GVariant* params =
        g_variant_new("(sss)", text.c_str(), sender.c_str(), main_uri != nullptr ? main_uri : "");
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(webview::kCallAppMessage, params), nullptr, nullptr, nullptr);
    g_object_unref(frame);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    // The frame's earlier functions end here, whatever follows.
    const guint64 document = ++g_last_document;
    set_frame_document(frame, document);
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (ctx == nullptr)
        return;
    auto* ref = new FrameRef;
    g_weak_ref_init(&ref->frame, frame);
    ref->page_id = webkit_web_page_get_id(page);
    ref->document = document;
    JSCValue* fn = jsc_value_new_function_variadic(ctx, "call_app", G_CALLBACK(call_app), ref,
                                                   free_frame_ref, G_TYPE_NONE);
    JSCValue* global = jsc_context_get_global_object(ctx);
    // A plain property: writable, enumerable and deletable.
    jsc_value_object_set_property(global, "call_app", fn);
    g_object_unref(global);
    g_object_unref(fn);
    g_object_unref(ctx);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), webview::kCallJsMessage) != 0)
        return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)")))
        return TRUE;
    const char* text = nullptr;
    const char* origin = nullptr;
    g_variant_get(params, "(&s&s)", &text, &origin);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* main = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (main == nullptr)
        return TRUE;
    const char* uri = webkit_frame_get_uri(main);
    std::string address = uri != nullptr ? uri : "";
    // The main frame may have moved on since the program judged it: the
    // answer belongs to the origin it was given for, and to no other page.
    if (origin[0] == '\0' || webview::origin_text(address) != origin)
        return TRUE;
    JSCContext* ctx = webkit_frame_get_js_context(main);
    if (ctx == nullptr)
        return TRUE;
    std::string script = webview::call_js_script(text);
    JSCValue* result =
        jsc_context_evaluate_with_source_uri(ctx, script.c_str(), -1, address.c_str(), 0);
    if (result != nullptr)
        g_object_unref(result);
    // A page without call_js fails inside itself; the exception stays there.
    jsc_context_clear_exception(ctx);
    g_object_unref(ctx);
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_private_world = webkit_script_world_new();
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
