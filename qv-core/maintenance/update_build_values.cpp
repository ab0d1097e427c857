// The updater's deployment values, given to this one file by the build.
#include "qv-core/maintenance/update_rules.h"

#ifndef QV_UPDATE_PUBLIC_KEY
#define QV_UPDATE_PUBLIC_KEY ""
#endif
#ifndef QV_UPDATE_DEFAULT_URL
#define QV_UPDATE_DEFAULT_URL ""
#endif

namespace qv {

std::string_view built_in_update_key() { return QV_UPDATE_PUBLIC_KEY; }
std::string_view built_in_update_url() { return QV_UPDATE_DEFAULT_URL; }

}  // namespace qv
