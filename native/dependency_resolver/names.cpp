/*
 * Defines each name in the DR_NAMES list once, as an rt::Name constant.
 */
#include "dependency_resolver/names.hpp"

namespace dr {

#define DR_DEFINE_NAME(id, text) const rt::Name id{text};
DR_NAMES(DR_DEFINE_NAME)
#undef DR_DEFINE_NAME

}  // namespace dr
