/*
 * Holds the range of operations the engine acts on and their alert words; the two are kept apart,
 * so a new operation needs both Known's bound and AccessWord's switch changed.
 */
#include "detect/detect.h"

namespace veq::detect {

bool Known(Op op) {
  auto v = static_cast<std::int32_t>(op);
  return v >= 1 && v <= 9;
}

std::string_view AccessWord(Op op) {
  switch (op) {
    case Op::Read: return "read";
    case Op::Delete: return "delete";
    case Op::Swap: return "swap";
    case Op::Write: return "write";
    case Op::Mine: return "mine";
    case Op::Password: return "password";
    case Op::Inject: return "inject";
    case Op::Elevate: return "elevate";
    default: return "";
  }
}

}  // namespace veq::detect
