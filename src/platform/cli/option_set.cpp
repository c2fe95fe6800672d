#include "platform/cli/option_set.hpp"

#include <unistd.h>

#include "platform/base/once_cell.hpp"

namespace korvane::platform::cli {

const std::string& logical_processor_count_text() {
    static OnceCell<std::string> cell;
    return cell.get_or_init([] {
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return std::to_string(n < 1 ? 1 : n);
    });
}

}  // namespace korvane::platform::cli
