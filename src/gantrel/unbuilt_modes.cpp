/*
 * Returns fixed answers: neither function does any work, and run_key_op ignores both arguments.
 */
#include "gantrel/modes.h"

namespace pellora::gantrel {

std::string run_client() { return "client mode is not built yet"; }

std::string run_key_op(const std::string&, const std::string&) { return R"({"error":"unknown_op"})"; }

}  // namespace pellora::gantrel
