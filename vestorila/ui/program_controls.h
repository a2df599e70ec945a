// The program's own controls, registered with the kit's control factory by
// the names the layouts use, before any window is built.
#pragma once

// Registers every program control the program holds, in the order
// "CRotatingImageUI", "CNumProgressUI", "CGameCardUnitUI", "CImgPlayUI",
// "CNodeItemUI", "CAnimLayoutUI". Once per process.
void register_program_controls();
