// The confinement of a document reader: what a reader taken over by a hostile
// document may still do is read files and hand back text over the connection
// it was started with. Each layer is taken where the kernel offers it, and
// what is in force is reported, so the system check can say so:
//   - namespaces of its own (user, mount, network): the data folder and the
//     credential key's folder are hidden under empty read-only folders (the
//     mail attachment area it reads from shown again), and there is no network
//     at all;
//   - no new privileges, and a system-call filter from a list of allowed calls:
//     no socket, no new process, no file opened for writing, no mount or
//     namespace change, no tracing;
//   - Landlock: files and folders may be read, nothing made, written,
//     truncated or run, no TCP, no signal or abstract socket outside.
// The reader takes the namespaces first (while it has one thread), loads what
// it needs (the PDF layer, the page library's fonts), then confines itself
// before its first request.
#pragma once

#include <string>
#include <vector>

namespace qv::parser {

struct ReaderConfinement {
  bool namespaces = false;      // user, mount and network namespaces of its own
  bool hidden = false;          // the private folders hidden (needs the namespaces)
  bool no_new_privs = false;
  bool syscall_filter = false;
  int landlock_abi = 0;         // 0 when Landlock is not in force
};

// Step one, while the process has a single thread: namespaces of its own, and
// `hide` covered (each `show`, a folder inside one of them, shown again).
void enter_reader_namespaces(ReaderConfinement& c, const std::vector<std::string>& hide,
                             const std::vector<std::string>& show);

// Step two, once everything the reader needs is loaded: no new privileges,
// Landlock, the system-call filter (for every thread of the process).
void confine_reader(ReaderConfinement& c);

// One line naming the layers in force, in the words the system check shows.
std::string describe_confinement(const ReaderConfinement& c);

}  // namespace qv::parser
