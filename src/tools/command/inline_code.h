// Code handed to an interpreter on its command line (python3 -c, perl -e,
// node -e, ruby -e, php -r, awk programs): which interpreter a program is,
// and which names of a fixed table the code holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::tools::command {

enum class Interpreter { Python, Perl, Node, Ruby, Php, Awk };

// The interpreter a program name (a base name, lower case) stands for.
std::optional<Interpreter> interpreterOf(std::string_view program);

// The first name of the interpreter's table found in code, as written in the
// table ("os.remove", "open(…, 'w')"); nullopt when none is there.
std::optional<std::string> dangerousCodeName(Interpreter lang, std::string_view code);

}  // namespace vantrel::tools::command
