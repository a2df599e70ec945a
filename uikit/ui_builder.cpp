/*
 * Turns XML layout text into a tree of controls. Create reads a skin file through Resources and
 * passes the text to CreateFromText, which parses it with pugixml. A root <Window> configures the
 * manager (size, caption, corners, text colour, fonts) only for the window's own layout, then
 * builds the single root control; any other root element is built directly as a control. Parse
 * recurses through elements: it builds an <Include> with a nested builder, and any other tag
 * through MakeControl. Problems go to Error and building carries on where it can.
 */
#include "uikit/ui_builder.h"

#include <pugixml.hpp>

#include "uikit/ui_container.h"
#include "uikit/ui_manager.h"
#include "uikit/ui_resource.h"

namespace uikit {

// A function-local static, so every call returns the same instance, created on the first call.
CControlFactory* CControlFactory::GetInstance() {
    static CControlFactory factory;
    return &factory;
}

void CControlFactory::RegistControl(const std::string& name, Creator creator) {
    // Registering a name again replaces its earlier creator.
    m_creators[name] = std::move(creator);
}

CControlUI* CControlFactory::CreateControl(const std::string& name) const {
    auto it = m_creators.find(name);
    // An unregistered name gives null, which MakeControl passes on so Parse reports the tag as
    // unknown.
    return it == m_creators.end() ? nullptr : it->second();
}

void CDialogBuilder::Error(const std::string& text) {
    // For example "layout main.xml: no root control"; without a manager the message is dropped.
    std::string msg = "layout " + m_file + ": " + text;
    if (m_manager != nullptr) {
        m_manager->AddError(msg);
    }
}

CControlUI* CDialogBuilder::Create(const std::string& file, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager, CControlUI* parent) {
    // Set here as well, so the read-failure message below names the file and reaches the manager.
    m_file = file;
    m_manager = manager;
    std::string error;
    auto xml = Resources::instance().read_file(file, &error);
    if (!xml) {
        // An empty error text from the reader falls back to a generic message.
        Error(error.empty() ? "cannot be read" : error);
        return nullptr;
    }
    return CreateFromText(*xml, file, callback, manager, parent);
}

CControlUI* CDialogBuilder::CreateFromText(const std::string& xml,
                                           const std::string& file_for_errors,
                                           IDialogBuilderCallback* callback,
                                           CPaintManagerUI* manager, CControlUI* parent) {
    m_file = file_for_errors;
    m_manager = manager;
    m_callback = callback;
    pugi::xml_document doc;
    // The size is passed explicitly, so the text needs no terminating NUL.
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        // The offset is the byte position in the text where parsing stopped.
        Error(std::string("malformed XML at byte ") + std::to_string(parsed.offset) + ": " +
              parsed.description());
        return nullptr;
    }
    pugi::xml_node root = doc.document_element();
    if (std::string(root.name()) == "Window") {
        // The <Window> of the window's own layout sets the window up; that of
        // a layout built into an existing tree (a page, an include) leaves the
        // host window's size, caption, corners and default colour alone.
        const bool own = !m_nested && parent == nullptr && manager != nullptr &&
                         manager->GetRoot() == nullptr && manager->BuildDepth() == 0;
        // The guard calls EnterBuild now and LeaveBuild on every return from this branch. It is
        // made after own is computed, so own's BuildDepth check sees the depth from outside this
        // call.
        struct Building {
            CPaintManagerUI* pm;
            explicit Building(CPaintManagerUI* m) : pm(m) {
                if (pm != nullptr)
                    pm->EnterBuild();
            }
            ~Building() {
                if (pm != nullptr)
                    pm->LeaveBuild();
            }
        } building(manager);
        // Known attributes of a non-own <Window> are skipped without an error. Any other attribute
        // is reported whether or not the window is its own.
        for (pugi::xml_attribute a : root.attributes()) {
            std::string n = a.name();
            if (n == "size") {
                if (own)
                    manager->SetInitSize(parse_size(a.value()));
            } else if (n == "caption") {
                if (own)
                    manager->SetCaptionRect(parse_rect(a.value()));
            } else if (n == "roundcorner") {
                if (own)
                    manager->SetRoundCorner(parse_size(a.value()));
            } else if (n == "textcolor" || n == "defaultfontcolor") {
                if (own)
                    manager->SetDefaultTextColor(parse_color(a.value()));
            } else {
                Error("unknown attribute " + n + " of <Window>");
            }
        }
        // Holds the one root control. Any later control element is reported and skipped.
        CControlUI* first = nullptr;
        for (pugi::xml_node n : root.children()) {
            // Text and comment nodes are skipped.
            if (n.type() != pugi::node_element)
                continue;
            std::string tag = n.name();
            if (tag == "Font") {
                // With no manager there is nowhere to register fonts, so <Font> is ignored.
                if (manager == nullptr)
                    continue;
                FontSpec f;
                // The as_* defaults apply when the attribute is absent, for example size 12.
                f.face = n.attribute("name").as_string("微软雅黑");
                f.size = n.attribute("size").as_int(12);
                f.bold = parse_bool(n.attribute("bold").as_string());
                f.underline = parse_bool(n.attribute("underline").as_string());
                f.italic = parse_bool(n.attribute("italic").as_string());
                // A sub-layout adds the fonts the window lacks; it never
                // replaces the window's own or its default.
                int id = n.attribute("id").as_int(0);
                // Only the window's own layout may mark a font as the default.
                if (own) {
                    manager->AddFont(id, f, parse_bool(n.attribute("default").as_string()));
                } else if (!manager->HasFont(id)) {
                    manager->AddFont(id, f, false);
                }
                continue;
            }
            // <Default> elements are skipped without an error.
            if (tag == "Default")
                continue;
            if (first != nullptr) {
                Error("a window holds one root control; <" + tag + "> is ignored");
                continue;
            }
            first = Parse(&n, parent, 0);
        }
        // Also reached when the only root element was an unknown class.
        if (first == nullptr)
            Error("no root control");
        return first;
    }
    // A non-Window root is bracketed by EnterBuild/LeaveBuild in the same way as the guard above.
    if (manager != nullptr)
        manager->EnterBuild();
    CControlUI* built = Parse(&root, parent, 0);
    if (manager != nullptr)
        manager->LeaveBuild();
    return built;
}

CControlUI* CDialogBuilder::MakeControl(const std::string& cls) {
    // Built-in tags are checked first, so neither the callback nor the factory can replace them.
    // The callback is tried before the factory.
    if (cls == "Control")
        return new CControlUI;
    if (cls == "Label")
        return new CLabelUI;
    if (cls == "Text")
        return new CTextUI;
    if (cls == "Button")
        return new CButtonUI;
    if (cls == "Option")
        return new COptionUI;
    if (cls == "CheckBox")
        return new CCheckBoxUI;
    if (cls == "Edit")
        return new CEditUI;
    if (cls == "RichEdit")
        return new CRichEditUI;
    if (cls == "Container")
        return new CContainerUI;
    if (cls == "VerticalLayout")
        return new CVerticalLayoutUI;
    if (cls == "HorizontalLayout")
        return new CHorizontalLayoutUI;
    if (cls == "TabLayout")
        return new CTabLayoutUI;
    if (m_callback != nullptr) {
        if (CControlUI* c = m_callback->CreateControl(cls))
            return c;
    }
    return CControlFactory::GetInstance()->CreateControl(cls);
}

CControlUI* CDialogBuilder::Parse(const void* node_ptr, CControlUI* parent, int depth) {
    // The header takes the node as const void* so it needs no pugixml type. It must point to a
    // pugi::xml_node.
    const auto& node = *static_cast<const pugi::xml_node*>(node_ptr);
    // Depths 0 through 64 are built. A deeper element and its subtree are dropped.
    if (depth > 64) {
        Error("layout nested too deeply");
        return nullptr;
    }
    std::string tag = node.name();
    if (tag == "Include") {
        std::string source = node.attribute("source").as_string();
        auto xml = Resources::instance().read_file(source);
        if (!xml) {
            Error("included layout " + source + " cannot be read");
            return nullptr;
        }
        // The inner builder shares the callback and manager. m_nested keeps its <Window> from ever
        // counting as the window's own, and its errors name the included source.
        CDialogBuilder inner;
        inner.m_callback = m_callback;
        inner.m_nested = true;
        // The inner build gets no parent, so the result is attached here. <Include> attributes
        // other than source are ignored.
        CControlUI* c = inner.CreateFromText(*xml, source, m_callback, m_manager, nullptr);
        if (c != nullptr && parent != nullptr && parent->AsContainer() != nullptr) {
            parent->AsContainer()->Add(c);
        }
        return c;
    }
    CControlUI* control = MakeControl(tag);
    if (control == nullptr) {
        Error("unknown control class <" + tag + ">; left out");
        return nullptr;
    }
    {
        // The collector lives only in this block around the SetAttribute calls. The names it
        // gathers are reported as unknown attributes.
        UnknownAttributeCollector unknown;
        for (pugi::xml_attribute a : node.attributes())
            control->SetAttribute(a.name(), a.value());
        for (const std::string& name : unknown.names())
            Error("unknown attribute " + name + " of <" + tag + ">");
    }
    // Attributes are set before the control joins its parent, and it joins before its children are
    // built.
    if (parent != nullptr && parent->AsContainer() != nullptr) {
        parent->AsContainer()->Add(control);
    }
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element)
            continue;
        // A control that is not a container keeps its attributes and is still returned; only its
        // children are left out.
        if (control->AsContainer() == nullptr) {
            Error(std::string("<") + child.name() + "> inside <" + tag +
                  ">, which holds no children; left out");
            continue;
        }
        // The return value is not needed: Parse attaches the child to control itself.
        Parse(&child, control, depth + 1);
    }
    return control;
}

}  // namespace uikit
