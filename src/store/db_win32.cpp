#include "store/db.h"

namespace larkspire::store {

// A new file inherits the data directory's access list, which admits only SYSTEM and
// Administrators; SQLite creates it.
Error createPrivate(const std::filesystem::path&) { return {}; }

}  // namespace larkspire::store
