// JSON form of the drop-lifetime state in replay start records. Map keys
// are guest object addresses as decimal text in quotes; `recovery` may be
// absent (none).
#pragma once

#include "src/common/json_record.h"
#include "src/game/drop_lifetime.h"

namespace corvanta {

constexpr auto json_record(const Entry*) {
  using namespace json;
  return record<Entry>("Entry", field("born", &Entry::born), field("position", &Entry::position),
                       field("identity", &Entry::identity), field("timer", &Entry::timer),
                       field("action", &Entry::action), field("protected", &Entry::protected_));
}

constexpr auto json_record(const Policy*) {
  using namespace json;
  return record<Policy>("Policy", field("frames", &Policy::frames), field("cash", &Policy::cash),
                        field("bodies", &Policy::bodies), field("weapons", &Policy::weapons),
                        field("recovery", &Policy::recovery), field("held", &Policy::held),
                        field("emergency_bodies", &Policy::emergency_bodies), field("expired", &Policy::expired));
}

}  // namespace corvanta
