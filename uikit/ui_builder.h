// Builds a control tree from an XML layout of the skin archive.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "uikit/ui_control.h"

namespace uikit {

class CPaintManagerUI;

// The program's own control classes, asked for by the layout's tag name.
class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(const std::string& cls) = 0;
};

// Process-wide creators of the program's control classes by tag name.
class CControlFactory {
public:
    typedef std::function<CControlUI*()> Creator;
    static CControlFactory* GetInstance();
    void RegistControl(const std::string& name, Creator creator);
    CControlUI* CreateControl(const std::string& name) const;

private:
    std::map<std::string, Creator> m_creators;
};

class CDialogBuilder {
public:
    // Builds the layout file (a skin path) into a tree owned by the caller
    // (or added to parent). What cannot be read or built is reported through
    // the manager's errors and the log; the result is whatever could be
    // built, or null when nothing could.
    CControlUI* Create(const std::string& file, IDialogBuilderCallback* callback,
                       CPaintManagerUI* manager, CControlUI* parent = nullptr);
    // The same from XML text.
    CControlUI* CreateFromText(const std::string& xml, const std::string& file_for_errors,
                               IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                               CControlUI* parent = nullptr);

private:
    CControlUI* Parse(const void* node, CControlUI* parent, int depth);
    CControlUI* MakeControl(const std::string& cls);
    void Error(const std::string& text);

    IDialogBuilderCallback* m_callback = nullptr;
    CPaintManagerUI* m_manager = nullptr;
    std::string m_file;
    // Building an <Include>: its <Window> is never the window's own.
    bool m_nested = false;
};

}  // namespace uikit
