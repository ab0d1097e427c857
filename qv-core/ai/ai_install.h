// Plugs retrieval, LLM answers, summaries and reports into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_ai(CoreServices& services);

}  // namespace qv
