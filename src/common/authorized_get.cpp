/*
 * Sends one GET with a bearer token on a client made for that call and returns the body of a 200.
 * Other outcomes become errors worded by the caller's texts, and a 401 is also reported to the
 * token source when there is one.
 */
#include "common/authorized_get.h"


#include "common/http_client.h"
#include "common/text.h"

namespace orvek::http {
namespace {

std::unexpected<Error> failAt(std::string_view step, const Error& cause)
{
    if (step.empty())
        return std::unexpected(cause);
    return wrap(step, cause);
}

} // namespace

Result<std::string> getAuthorized(const AuthorizedGet& get, const GetFailureTexts& texts)
{
    if (text::hasControlCharacter(get.url))
        return failAt(texts.request, requestError("GET", get.url, "invalid control character in URL"));
    // A cancelled owner sends nothing more.
    if (get.cancel.stop_requested())
        return failAt(texts.send, requestError("GET", get.url, "request cancelled"));

    // Read once: header, 401 report and scrubbing must concern the same token even if the source
    // gets a new one meanwhile.
    const std::string token = get.tokens ? get.tokens->token() : std::string(get.token);
    Client client(get.timeout);
    client.setStopToken(get.cancel);
    auto reply = exchange(client, {.url = get.url, .headers = {bearer(token)}}, get.maxBody);
    if (get.status)
        *get.status = reply ? reply->status : 0;
    if (!reply)
        return failAt(reply.error().reading ? texts.read : texts.send, reply.error().error);
    if (reply->status == 401 && get.tokens)
        get.tokens->refused(token);
    if (reply->status != 200)
        return std::unexpected(
            Error(fmt::format(fmt::runtime(texts.status), reply->status, text::forLog(reply->body, {token}))));
    return std::move(reply->body);
}

} // namespace orvek::http
