// The parts of the shell that do not touch the toolkit: serving page files and the page interface
// script. Both halves hold them: the program serves its page set in tests and builds its own
// script from this one, and the toolkit half serves the window's page with them.

#include "platform/shell.hpp"

#include <brotli/decode.h>

#include "support/ascii.hpp"

namespace tarnell::platform {

namespace {

// Unpacks a complete Brotli stream held in memory; none for a damaged, truncated or empty one.
std::optional<std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_in = in.size();
  BrotliDecoderResult r;
  // All the input is offered at once, so only a full output buffer is a reason to go round again.
  // A body of 150000 bytes needs at least three rounds of 65536. A request for more input means
  // the stream is cut short, and it ends the loop as a failure.
  do {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left after the end of the stream also make it invalid.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// A prefix test, because the type carries a charset parameter after it.
bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

}  // namespace

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has its dot at 3 and its slash
  // at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = ascii_lower(path.substr(dot + 1));
  // clang-format off
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"},      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},  {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},        {"json", "application/json"},
      {"svg", "image/svg+xml"},                  {"png", "image/png"},
      {"jpg", "image/jpeg"},                     {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},                    {"gif", "image/gif"},
      {"ico", "image/x-icon"},                   {"woff", "font/woff"},
      {"woff2", "font/woff2"},                   {"ttf", "font/ttf"},
      {"otf", "font/otf"},                       {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  // clang-format on
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Looks the path up in the page set, whose bodies are stored Brotli-compressed, and unpacks it on
// each request. The key must match exactly: apart from the root, no path is normalised, and a
// query string would count as part of the name.
Resource serve_page_file(const ShellConfig& config, std::string_view path) {
  std::string key = path == "/" || path.empty() ? "/index.html" : std::string(path);
  Resource r;
  auto it = config.page_files.find(key);
  std::optional<std::string> body;
  if (it != config.page_files.end()) body = brotli_decode(it->second);
  // An unknown path and a body that does not unpack get the same answer.
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Not found";
    return r;
  }
  r.body = std::move(*body);
  // Taken from the key, not from the path: "/" has no extension and would lose both the HTML type
  // and the policy header that depends on it.
  r.content_type = content_type_for(key);
  if (is_html(r.content_type)) {
    auto doc = config.document_policies.find(key);
    // A document's own policy replaces the general one; the two are not combined.
    r.headers.emplace_back("Content-Security-Policy",
                           doc != config.document_policies.end() ? doc->second : config.content_security_policy);
  }
  return r;
}

// Builds the script that gives the page its link to the host. It installs itself once, in the top
// frame only, and only where the message handler exists. Each call carries the key. A listener is
// stored after the host has accepted the subscription, so events delivered earlier do not reach
// it. Delivery walks a copy of the listeners, which lets a handler unsubscribe meanwhile, and
// rethrows a handler's error from a timer so that the others still run.
std::string page_interface_script(std::string_view key) {
  // The key is host-made lowercase hex; nothing else is put into the text.
  std::string script = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (Object.prototype.hasOwnProperty.call(window, 'tarnellShell')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.tarnellShell;
  if (!port) return;
  var send = port.postMessage.bind(port);
  var key = '@KEY@';
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    try {
      return Promise.resolve(send({ key: key, cmd: String(cmd), args: args === undefined ? {} : args }))
        .catch(function (e) { throw (e instanceof Error ? e : new Error(String(e))); });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }
  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), id: id });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject(new TypeError('handler must be a function'));
    var name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var id = nextId++;
      listeners.set(id, { event: name, handler: handler });
      return function () { return unlisten(name, id); };
    });
  }
  function deliver(event, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    Array.from(listeners.entries()).forEach(function (entry) {
      if (entry[1].event !== event) return;
      try { entry[1].handler(payload); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  // listen(event, handler) resolves to a function that ends the subscription; handler(payload)
  // receives the event's data. invoke(command, args) resolves with the host's answer.
  var api = Object.freeze({ listen: listen, unlisten: unlisten, invoke: invoke });
  Object.defineProperty(window, 'tarnellShell', { value: api, enumerable: true });
  Object.defineProperty(window, '__tarnellShellDeliver', { value: deliver });
})();
)JS";
  // Five is the length of the placeholder, which occurs once. The key lands unescaped inside a
  // single-quoted string, so a quote or a backslash in it would break the script.
  script.replace(script.find("@KEY@"), 5, key);
  return script;
}

}  // namespace tarnell::platform
