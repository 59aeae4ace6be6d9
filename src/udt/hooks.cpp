#include "udt/hooks.h"

namespace VYX_UDT {

std::atomic<udt_clock_hook_t> udt_clock_hook = nullptr;
std::atomic<udt_log_hook_t> udt_log_hook = nullptr;
std::atomic<udt_custom_data_hook_t> udt_custom_data_hook = nullptr;

}  // namespace VYX_UDT
