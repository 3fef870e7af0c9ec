#pragma once
// The fixed vocabulary of environ keys, scope keys, message types, method
// names and Python method names, each interned once per process.
#include <cstdint>

namespace at {

enum class PyKey : uint8_t {
  // WSGI environ keys
  requestMethod,
  scriptName,
  pathInfo,
  queryString,
  serverProtocol,
  serverName,
  serverPort,
  remoteAddr,
  remotePort,
  contentType,
  contentLength,
  wsgiVersion,
  wsgiURLScheme,
  wsgiInput,
  wsgiErrors,
  wsgiMultithread,
  wsgiMultiprocess,
  wsgiRunOnce,
  wsgiFileWrapper,
  wsgiInputTerminated,
  // ASGI scope and message keys
  type,
  asgi,
  version,
  specVersion,
  httpVersion,
  method,
  scheme,
  path,
  rawPath,
  queryStringBytes,
  rootPath,
  headers,
  client,
  server,
  state,
  extensions,
  body,
  moreBody,
  status,
  trailers,
  text,
  bytesKey,
  subprotocol,
  subprotocols,
  code,
  reason,
  data,
  stream,
  moreData,
  endStream,
  bidirectional,
  // scope values
  vHTTP,
  vWebsocket,
  vLifespan,
  v30,
  v23,
  v11,
  v10,
  v2,
  v3,
  vHTTPS,
  // HTTP and lifespan message types
  vHTTPRequest,
  vHTTPDisconnect,
  vHTTPResponseStart,
  vHTTPResponseBody,
  vLifespanStartup,
  vLifespanStartupComplete,
  vLifespanStartupFailed,
  vLifespanShutdown,
  vLifespanShutdownComplete,
  vLifespanShutdownFailed,
  message,
  // WebSocket
  vWS,
  vWSS,
  vWebsocketConnect,
  vWebsocketAccept,
  vWebsocketReceive,
  vWebsocketSend,
  vWebsocketDisconnect,
  vWebsocketClose,
  // WebTransport
  vWebTransport,
  vWTConnect,
  vWTAccept,
  vWTClose,
  vWTDisconnect,
  vWTStreamOpen,
  vWTStreamOpened,
  vWTStreamReceive,
  vWTStreamSend,
  vWTStreamPause,
  vWTStreamResume,
  vWTDatagramReceive,
  vWTDatagramSend,
  // method names
  mGET,
  mHEAD,
  mPOST,
  mPUT,
  mDELETE,
  mPATCH,
  mOPTIONS,
  mCONNECT,
  mTRACE,
  // Python method names the server calls
  nSetResult,
  nDone,
  nCancel,
  nCreateFuture,
  nCallSoon,
  nStop,
  nClose,
  nRead,
  nReadline,
  nReadlines,
  nWrite,
  nFlush,
  nSend,
  nThrow,
  nStartup,
  nShutdown,
};

inline constexpr int pyKeyCount = 118;

// The text of every key, indexed by its raw value.
inline constexpr const char* pyKeyTexts[pyKeyCount] = {
    "REQUEST_METHOD",  // requestMethod
    "SCRIPT_NAME",  // scriptName
    "PATH_INFO",  // pathInfo
    "QUERY_STRING",  // queryString
    "SERVER_PROTOCOL",  // serverProtocol
    "SERVER_NAME",  // serverName
    "SERVER_PORT",  // serverPort
    "REMOTE_ADDR",  // remoteAddr
    "REMOTE_PORT",  // remotePort
    "CONTENT_TYPE",  // contentType
    "CONTENT_LENGTH",  // contentLength
    "wsgi.version",  // wsgiVersion
    "wsgi.url_scheme",  // wsgiURLScheme
    "wsgi.input",  // wsgiInput
    "wsgi.errors",  // wsgiErrors
    "wsgi.multithread",  // wsgiMultithread
    "wsgi.multiprocess",  // wsgiMultiprocess
    "wsgi.run_once",  // wsgiRunOnce
    "wsgi.file_wrapper",  // wsgiFileWrapper
    "wsgi.input_terminated",  // wsgiInputTerminated
    "type",  // type
    "asgi",  // asgi
    "version",  // version
    "spec_version",  // specVersion
    "http_version",  // httpVersion
    "method",  // method
    "scheme",  // scheme
    "path",  // path
    "raw_path",  // rawPath
    "query_string",  // queryStringBytes
    "root_path",  // rootPath
    "headers",  // headers
    "client",  // client
    "server",  // server
    "state",  // state
    "extensions",  // extensions
    "body",  // body
    "more_body",  // moreBody
    "status",  // status
    "trailers",  // trailers
    "text",  // text
    "bytes",  // bytesKey
    "subprotocol",  // subprotocol
    "subprotocols",  // subprotocols
    "code",  // code
    "reason",  // reason
    "data",  // data
    "stream",  // stream
    "more_data",  // moreData
    "end_stream",  // endStream
    "bidirectional",  // bidirectional
    "http",  // vHTTP
    "websocket",  // vWebsocket
    "lifespan",  // vLifespan
    "3.0",  // v30
    "2.3",  // v23
    "1.1",  // v11
    "1.0",  // v10
    "2",  // v2
    "3",  // v3
    "https",  // vHTTPS
    "http.request",  // vHTTPRequest
    "http.disconnect",  // vHTTPDisconnect
    "http.response.start",  // vHTTPResponseStart
    "http.response.body",  // vHTTPResponseBody
    "lifespan.startup",  // vLifespanStartup
    "lifespan.startup.complete",  // vLifespanStartupComplete
    "lifespan.startup.failed",  // vLifespanStartupFailed
    "lifespan.shutdown",  // vLifespanShutdown
    "lifespan.shutdown.complete",  // vLifespanShutdownComplete
    "lifespan.shutdown.failed",  // vLifespanShutdownFailed
    "message",  // message
    "ws",  // vWS
    "wss",  // vWSS
    "websocket.connect",  // vWebsocketConnect
    "websocket.accept",  // vWebsocketAccept
    "websocket.receive",  // vWebsocketReceive
    "websocket.send",  // vWebsocketSend
    "websocket.disconnect",  // vWebsocketDisconnect
    "websocket.close",  // vWebsocketClose
    "webtransport",  // vWebTransport
    "webtransport.connect",  // vWTConnect
    "webtransport.accept",  // vWTAccept
    "webtransport.close",  // vWTClose
    "webtransport.disconnect",  // vWTDisconnect
    "webtransport.stream.open",  // vWTStreamOpen
    "webtransport.stream.opened",  // vWTStreamOpened
    "webtransport.stream.receive",  // vWTStreamReceive
    "webtransport.stream.send",  // vWTStreamSend
    "webtransport.stream.pause",  // vWTStreamPause
    "webtransport.stream.resume",  // vWTStreamResume
    "webtransport.datagram.receive",  // vWTDatagramReceive
    "webtransport.datagram.send",  // vWTDatagramSend
    "GET",  // mGET
    "HEAD",  // mHEAD
    "POST",  // mPOST
    "PUT",  // mPUT
    "DELETE",  // mDELETE
    "PATCH",  // mPATCH
    "OPTIONS",  // mOPTIONS
    "CONNECT",  // mCONNECT
    "TRACE",  // mTRACE
    "set_result",  // nSetResult
    "done",  // nDone
    "cancel",  // nCancel
    "create_future",  // nCreateFuture
    "call_soon",  // nCallSoon
    "stop",  // nStop
    "close",  // nClose
    "read",  // nRead
    "readline",  // nReadline
    "readlines",  // nReadlines
    "write",  // nWrite
    "flush",  // nFlush
    "send",  // nSend
    "throw",  // nThrow
    "startup",  // nStartup
    "shutdown",  // nShutdown
};

static_assert(int(PyKey::nShutdown) + 1 == pyKeyCount);

}  // namespace at
