#include "assets/assets.h"

#include <cstddef>

namespace orvek::assets {
namespace detail {
// Defined in the sources that the build generates from the asset files.
extern const unsigned char kFallbackAudio[];
extern const std::size_t kFallbackAudioSize;
extern const unsigned char kLogo[];
extern const std::size_t kLogoSize;
} // namespace detail

std::span<const unsigned char> fallbackAudio()
{
    return {detail::kFallbackAudio, detail::kFallbackAudioSize};
}

std::span<const unsigned char> IconData()
{
    return {detail::kLogo, detail::kLogoSize};
}

} // namespace orvek::assets
