// Feeds arbitrary bytes to both AuthClient reply decoders: any input must decode or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);

    if (auto auth = orvek::auth::decodeAuthResponse(body)) {
        // A decoded reply holds only what the body held.
        if (auth->Data.Token.size() > size || auth->Message.size() > size)
            __builtin_trap();
    }
    if (auto config = orvek::auth::decodeStreamingConfig(body)) {
        if (config->Icecast.Password.size() > size || config->StationID.size() > size)
            __builtin_trap();
    }
    return 0;
}
