/*
 * Registers each of the program's own control classes with the kit's control factory under its
 * class name, so that a layout naming one of them gets a new instance built by the matching
 * lambda.
 */
#include "vestorila/ui/program_controls.h"

#include "uikit/ui_builder.h"
#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/game_card.h"
#include "vestorila/ui/node_choose_wnd.h"

void register_program_controls() {
    uikit::CControlFactory* f = uikit::CControlFactory::GetInstance();
    f->RegistControl("CRotatingImageUI", [] { return new CRotatingImageUI(); });
    f->RegistControl("CNumProgressUI", [] { return new CNumProgressUI(); });
    f->RegistControl("CGameCardUnitUI", [] { return new CGameCardUnitUI(); });
    f->RegistControl("CImgPlayUI", [] { return new CImgPlayUI(); });
    f->RegistControl("CNodeItemUI", [] { return new CNodeItemUI(); });
    f->RegistControl("CAnimLayoutUI", [] { return new CAnimLayoutUI(); });
}
