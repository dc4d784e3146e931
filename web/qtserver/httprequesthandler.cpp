#include "web/qtserver/httprequesthandler.h"

#include "web/http/httprequest.h"
#include "web/qtserver/httpresponsewriter.h"

HttpRequestHandler::HttpRequestHandler(QObject *parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::handleRequest(HttpRequest &request, HttpResponseWriter &response)
{
    Q_UNUSED(request);
    response.setStatus(501, "not implemented");
    response.write("501 not implemented", true);
}
