#include "rest/docs_page.hpp"

#include <openssl/evp.h>

#include <string>

namespace tavrin::rest {

namespace {

constexpr std::string_view style = R"css(
body { font: 15px/1.45 system-ui, sans-serif; margin: 0; color: #1d232a; background: #f6f7f9; }
header { background: #1d232a; color: #fff; padding: 14px 24px; }
header h1 { margin: 0; font-size: 20px; }
header p { margin: 4px 0 0; color: #c9d1d9; }
main { padding: 16px 24px; max-width: 980px; }
#token { margin: 12px 0; padding: 12px; background: #fff3cd; border-radius: 6px; }
section.tool { background: #fff; border: 1px solid #d8dee4; border-radius: 8px; margin: 14px 0; padding: 12px 16px; }
section.tool h2 { font-size: 17px; margin: 0 0 2px; }
section.tool code.name { color: #57606a; font-size: 13px; }
section.tool p.description { margin: 6px 0 10px; white-space: pre-wrap; }
label { display: block; margin: 6px 0; }
label span { display: inline-block; min-width: 160px; font-weight: 600; }
label small { color: #57606a; margin-left: 6px; }
input[type=text], input[type=number], input[type=password], select, textarea { font: inherit; padding: 3px 6px; min-width: 260px; }
textarea { font-family: ui-monospace, monospace; min-height: 3em; vertical-align: top; }
button { font: inherit; padding: 4px 16px; margin-top: 6px; cursor: pointer; }
pre.answer { background: #0d1117; color: #e6edf3; padding: 10px; border-radius: 6px; overflow: auto; max-height: 420px; }
pre.answer:empty { display: none; }
.status { color: #57606a; font-size: 13px; }
)css";

constexpr std::string_view script = R"js(
'use strict';
(() => {
  let token = null;
  const main = document.querySelector('main');
  const $ = (tag, attrs, ...children) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'text') e.textContent = v; else e.setAttribute(k, v);
    }
    for (const c of children) if (c) e.append(c);
    return e;
  };
  const send = (path, init) => {
    const options = Object.assign({ headers: {} }, init || {});
    if (token !== null) options.headers.Authorization = 'Bearer ' + token;
    return fetch(path, options);
  };
  const pretty = (text) => {
    try { return JSON.stringify(JSON.parse(text), null, 2); } catch { return text; }
  };
  const kindOf = (s) => {
    if (!s || typeof s !== 'object') return 'json';
    if (Array.isArray(s.enum)) return 'enum';
    const t = Array.isArray(s.type) ? s.type.filter((x) => x !== 'null')[0] : s.type;
    if (t === 'string') return 'string';
    if (t === 'integer' || t === 'number') return 'number';
    if (t === 'boolean') return 'boolean';
    return 'json';
  };
  // One field of a form: its control and how it reads back (undefined: left out).
  const field = (name, s, required) => {
    const kind = kindOf(s);
    let control;
    let read;
    if (kind === 'enum') {
      control = $('select', { name });
      if (!required) control.append($('option', { value: '', text: '' }));
      s.enum.forEach((v, i) => control.append($('option', { value: String(i), text: JSON.stringify(v) })));
      read = () => (control.value === '' ? undefined : s.enum[Number(control.value)]);
    } else if (kind === 'string') {
      control = $('input', { type: 'text', name });
      read = () => (control.value === '' && !required ? undefined : control.value);
    } else if (kind === 'number') {
      control = $('input', { type: 'number', name, step: s.type === 'integer' ? '1' : 'any' });
      read = () => (control.value === '' ? undefined : Number(control.value));
    } else if (kind === 'boolean') {
      control = $('input', { type: 'checkbox', name });
      read = () => (control.checked ? true : required ? false : undefined);
    } else {
      control = $('textarea', { name, placeholder: 'JSON' });
      read = () => (control.value.trim() === '' ? undefined : JSON.parse(control.value));
    }
    const hint = [s && s.type ? [].concat(s.type).join(' | ') : '', required ? 'required' : '']
      .filter(Boolean).join(', ');
    const label = $('label', {}, $('span', { text: name }), control,
      $('small', { text: (hint ? hint : '') + (s && s.description ? ' \u2014 ' + s.description : '') }));
    return { label, read, name };
  };
  const toolSection = (path, op) => {
    const schema = (((op.requestBody || {}).content || {})['application/json'] || {}).schema || {};
    const required = new Set(Array.isArray(schema.required) ? schema.required : []);
    const fields = Object.entries(schema.properties || {}).map(([n, s]) => field(n, s, required.has(n)));
    const answer = $('pre', { class: 'answer' });
    const status = $('div', { class: 'status' });
    const button = $('button', { type: 'submit', text: 'Call' });
    const form = $('form', {}, ...fields.map((f) => f.label), button);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const args = {};
      try {
        for (const f of fields) {
          const v = f.read();
          if (v !== undefined) args[f.name] = v;
        }
      } catch (e) {
        status.textContent = 'not JSON: ' + e.message;
        return;
      }
      status.textContent = 'calling\u2026';
      const res = await send(path.slice(1), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      });
      const text = await res.text();
      status.textContent = 'HTTP ' + res.status + (res.status === 403
        ? ': the gateway takes calls from pages of listed origins only; list ' + location.origin +
          ' in TAVRIN_CORS_ORIGINS' : '');
      answer.textContent = pretty(text);
    });
    const section = $('section', { class: 'tool', 'data-tool': op['x-mcp-tool'] || '' },
      $('h2', { text: op.summary || op['x-mcp-tool'] }),
      $('code', { class: 'name', text: 'POST ' + path }),
      op.description ? $('p', { class: 'description', text: op.description }) : null,
      form, status, answer);
    return section;
  };
  const askToken = () => {
    const input = $('input', { type: 'password', name: 'token', autocomplete: 'off' });
    const form = $('form', { id: 'token' }, $('label', {}, $('span', { text: 'API token' }), input),
      $('button', { type: 'submit', text: 'Use' }));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      token = input.value;
      form.remove();
      load();
    });
    main.replaceChildren(form);
  };
  const load = async () => {
    const res = await send('openapi.json');
    if (res.status === 401) return askToken();
    if (!res.ok) {
      main.replaceChildren($('p', { class: 'status', text: 'HTTP ' + res.status + ': ' + (await res.text()) }));
      return;
    }
    const doc = await res.json();
    document.querySelector('header h1').textContent = doc.info.title + ' ' + doc.info.version;
    document.querySelector('header p').textContent = doc.info.description || '';
    const sections = Object.entries(doc.paths)
      .filter(([p]) => p.startsWith('/tools/'))
      .map(([p, item]) => toolSection(p, item.post));
    main.replaceChildren(...sections);
    document.body.dataset.ready = String(sections.length);
  };
  load();
})();
)js";

std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
    return out;
}

std::string sourceHash(std::string_view source) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(source.data(), source.size(), digest, &size, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, size) + "'";
}

}  // namespace

std::string_view docsPage() noexcept {
    static const std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Tools</title><style>" +
        std::string(style) +
        "</style></head><body><header><h1>Tools</h1><p></p></header><main><p "
        "class=\"status\">Loading\xe2\x80\xa6</p></main><script>" +
        std::string(script) + "</script></body></html>\n";
    return page;
}

std::string_view docsPolicy() noexcept {
    static const std::string policy = "default-src 'none'; script-src " + sourceHash(script) +
                                      "; style-src " + sourceHash(style) +
                                      "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                                      "form-action 'none'; frame-ancestors 'none'";
    return policy;
}

}  // namespace tavrin::rest
