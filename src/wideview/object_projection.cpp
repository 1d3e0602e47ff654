#include "src/wideview/object_projection.h"

namespace corvanta {

// Records nothing until the object capture is built: every key is ok.
Result<void> record_object_upload(ObjectUpload&, gba::Machine&, std::uint32_t) { return {}; }

}  // namespace corvanta
