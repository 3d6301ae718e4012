#pragma once
// Running test code as someone other than the superuser: root reads any
// directory and file whatever its mode, so tests of unreadable entries run
// their body in a child that has given up its privileges.

#include <functional>
#include <string>

namespace tamrow::testing {

// Runs `body` in a forked child that, when this process is root, has first
// become nobody (uid and gid 65534), and answers what the body returned.
// Call it before the test starts any thread.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace tamrow::testing
