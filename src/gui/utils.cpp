/*
 * Turns UTF-8 text into a QUrl and hands Qt's reason back as an error when parsing fails.
 */
#include "gui/utils.h"

#include <QString>

namespace orvek::gui {

Result<QUrl> parseURL(std::string_view text)
{
    QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::TolerantMode);
    if (!url.isValid())
        return fail("invalid URL: {}", url.errorString().toStdString());
    return url;
}

} // namespace orvek::gui
