// Plugs the AI engine process, vectors and search by meaning, OCR and the engine's installation into the core: fills this subsystem's members of the services
// record at the assembly point.
#pragma once

namespace qv {

struct CoreServices;

void install_engine(CoreServices& services);

}  // namespace qv
