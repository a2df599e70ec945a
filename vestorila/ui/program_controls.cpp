#include "vestorila/ui/program_controls.h"

#include "uikit/ui_builder.h"
#include "vestorila/ui/anim_controls.h"

void register_program_controls() {
    uikit::CControlFactory* f = uikit::CControlFactory::GetInstance();
    f->RegistControl("CRotatingImageUI", [] { return new CRotatingImageUI(); });
    f->RegistControl("CNumProgressUI", [] { return new CNumProgressUI(); });
    // "CGameCardUnitUI" is registered here, in this place, with the game card.
    f->RegistControl("CImgPlayUI", [] { return new CImgPlayUI(); });
    // "CNodeItemUI" is registered here, in this place, with the node choice window.
    f->RegistControl("CAnimLayoutUI", [] { return new CAnimLayoutUI(); });
}
