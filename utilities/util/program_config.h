// Settings handed to the programs from outside their code: a file
// "vestorila.conf" beside the program (lines "key=value"; a line whose first
// non-blank character is "#" is a comment; blanks around the key are dropped,
// the value is the rest of the line byte for byte, without a final "\r"),
// each key overridable by the environment variable VESTORILA_<KEY in upper case>
// except in a program that runs with more privilege than its caller (file
// capabilities, set-id: the kernel's secure execution), which reads the file
// alone.
// Secrets (the data-file key, the skin-archive password, the relay scrambling
// byte) live here, never in the code.
#pragma once

#include <optional>
#include <string>

namespace util {

// The value of key, or nothing when neither the environment nor the file has it.
std::optional<std::string> program_setting(const std::string& key);

// Reads the file again (tests change it).
void reload_program_settings();

// The data-file key ("data_file_key"): 27 ASCII characters; empty when unset.
std::string data_file_key();

}  // namespace util
