// The remote-control page for phones: one self-contained document (style and script
// inline, nothing fetched from elsewhere) that drives the player commands beside it
// and shows the reported state while the page is in view.
#include "platform/TextCodec.h"
#include "shell/UMain.h"

namespace castavel {
namespace {

// UTF-8. The page's own links are relative ("player/play.do"), so it answers under
// whatever first segment the request used, as the route tree does.
constexpr std::string_view kPageHead = R"page(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset=")page";

// In the rest of the page, the script polls status.do and current.do together each second while
// the page is visible. Every poll takes a new round number, and answers from older rounds are
// dropped. A late answer therefore can neither overwrite newer state nor start a second timer. A
// command marks its button busy and polls at once when answered. Each request in ask() is
// abandoned after 3000 ms. Played urls go to localStorage newest first, with duplicates removed
// and at most six kept. Tapping one fills the input.
constexpr std::string_view kPageRest = R"page(">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>视频远程播放</title>
<style>
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:#eef1f4;color:#1f2328;font:16px/1.5 sans-serif;overflow-wrap:anywhere;word-break:break-word}
main{max-width:520px;margin:0 auto;padding:12px}
h1{margin:4px 0 12px;font-size:20px}
.card{margin:0 0 12px;padding:12px;border-radius:10px;background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.15)}
#state{font-size:22px;font-weight:bold}
#status[data-state=playing] #state{color:#1a7f37}
#status[data-state=paused] #state{color:#9a6700}
#status[data-state=error] #state,#status[data-state=offline] #state{color:#cf222e}
#status[data-state=closed] #state,#status[data-state=stopped] #state{color:#57606a}
#item{min-height:1.5em;color:#57606a}
.clamp,#msg{display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:3;overflow:hidden}
#item.full{display:block}
#recent .clamp{-webkit-line-clamp:2}
label,.label{display:block;margin-bottom:6px;font-weight:bold}
input{display:block;width:100%;min-height:48px;padding:8px 10px;border:1px solid #8c959f;border-radius:8px;font-size:16px}
button{min-height:48px;padding:4px 6px;border:0;border-radius:8px;background:#d0d7de;color:#1f2328;font-size:17px;cursor:pointer;touch-action:manipulation}
button:active,button.busy{filter:brightness(.85)}
#play{display:block;width:100%;margin-top:10px;background:#0969da;color:#fff;font-size:19px}
.controls{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:8px}
#close{background:#ffd8d3}
#msg{min-height:1.5em;margin-top:10px}
#msg.fail{color:#cf222e}
#msg.busy{color:#57606a}
#recentBox[hidden]{display:none}
#recent{margin:0;padding:0;list-style:none}
#recent button{display:block;width:100%;margin-top:8px;padding:8px 10px;background:#f6f8fa;border:1px solid #d0d7de;text-align:left;font-size:15px}
</style>
</head>
<body>
<main>
<h1>视频远程播放</h1>
<section id="status" class="card" data-state="connecting" aria-live="polite">
<div id="state">正在连接…</div>
<div id="item" class="clamp" title="点一下显示完整地址"></div>
</section>
<form id="form" class="card" autocomplete="off">
<label for="url">播放地址（电脑上的文件路径或网址）</label>
<input id="url" name="url" type="text" inputmode="url" autocapitalize="off" spellcheck="false" placeholder="/home/用户/视频/电影.mkv">
<button id="play" type="submit">播放</button>
<div id="msg" role="status"></div>
</form>
<section class="card controls">
<button id="pause" type="button">暂停/继续</button>
<button id="stop" type="button">停止</button>
<button id="close" type="button">关闭</button>
</section>
<section id="recentBox" class="card" hidden>
<div class="label">最近播放（点一下填入）</div>
<ul id="recent"></ul>
</section>
</main>
<script>
(function () {
  'use strict';
  var KEY = 'castavel.remote.urls', KEEP = 6, POLL_MS = 1000, WAIT_MS = 3000;
  var WORDS = {playing: '正在播放', paused: '已暂停', stopped: '已停止',
               closed: '播放器已关闭', error: '无法播放这个地址'};
  function $(id) { return document.getElementById(id); }
  var box = $('status'), stateEl = $('state'), itemEl = $('item'), msgEl = $('msg');
  var urlEl = $('url'), recentBox = $('recentBox'), recentEl = $('recent');
  var timer = 0, round = 0;

  // One GET with a time bound: the text of a 200 answer, or a rejection.
  function ask(path) {
    return new Promise(function (resolve, reject) {
      var ctl = window.AbortController ? new AbortController() : null;
      var bound = setTimeout(function () {
        if (ctl) ctl.abort();
        reject(new Error('timeout'));
      }, WAIT_MS);
      fetch(path, {cache: 'no-store', signal: ctl ? ctl.signal : undefined})
        .then(function (r) {
          if (!r.ok) throw new Error('HTTP ' + r.status);
          return r.text();
        })
        .then(function (text) { clearTimeout(bound); resolve(text); },
              function (e) { clearTimeout(bound); reject(e); });
    });
  }

  // Unchanged text is left alone, so a screen reader announces only changes.
  function put(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function say(text, kind) {
    put(msgEl, text);
    msgEl.className = kind || '';
  }

  function show(status, current) {
    var m = /^(playing|paused) ([\s\S]*)$/.exec(status);
    var state = m ? m[1] : status;
    var known = Object.prototype.hasOwnProperty.call(WORDS, state);
    box.setAttribute('data-state', known ? state : 'other');
    put(stateEl, known ? WORDS[state] : (status || '状态未知'));
    put(itemEl, state === 'closed' ? '' : (m ? m[2] : current));
  }

  function offline() {
    box.setAttribute('data-state', 'offline');
    put(stateEl, '无法连接');
    put(itemEl, '服务没有应答，正在自动重试…');
  }

  function visible() { return document.visibilityState !== 'hidden'; }

  function schedule() {
    clearTimeout(timer);
    timer = visible() ? setTimeout(poll, POLL_MS) : 0;
  }

  function poll() {
    clearTimeout(timer);
    timer = 0;
    if (!visible()) return;
    var mine = ++round;
    Promise.all([ask('player/status.do'), ask('player/current.do')])
      .then(function (a) { if (mine === round) show(a[0], a[1]); },
            function () { if (mine === round) offline(); })
      .then(function () { if (mine === round) schedule(); });
  }

  document.addEventListener('visibilitychange', function () {
    if (visible()) {
      poll();
    } else {
      clearTimeout(timer);
      timer = 0;
      round++;  // an answer still on its way neither shows nor reschedules
    }
  });

  function command(button, label, path, done) {
    say('正在发送：' + label + '…', 'busy');
    button.classList.add('busy');
    ask(path).then(function (text) {
      say(done(text), '');
      poll();
    }, function () {
      say(label + '：无法连接，请稍后再试', 'fail');
      offline();
    }).then(function () { button.classList.remove('busy'); });
  }

  function sent(label) {
    return function (text) {
      return /:\s*0\s*$/.test(text) ? label + '：播放器没有运行' : label + '：已发送';
    };
  }

  function load() {
    try {
      var list = JSON.parse(localStorage.getItem(KEY) || '[]');
      return Array.isArray(list) ? list.filter(function (u) { return typeof u === 'string'; }) : [];
    } catch (e) {
      return [];
    }
  }

  function remember(url) {
    var list = [url].concat(load().filter(function (u) { return u !== url; })).slice(0, KEEP);
    try { localStorage.setItem(KEY, JSON.stringify(list)); } catch (e) {}
    render(list);
  }

  function render(list) {
    recentEl.textContent = '';
    list.forEach(function (u) {
      var li = document.createElement('li'), b = document.createElement('button');
      var text = document.createElement('span');
      b.type = 'button';
      text.className = 'clamp';
      text.textContent = u;
      b.appendChild(text);
      b.addEventListener('click', function () { urlEl.value = u; urlEl.focus(); });
      li.appendChild(b);
      recentEl.appendChild(li);
    });
    recentBox.hidden = list.length === 0;
  }

  itemEl.addEventListener('click', function () { itemEl.classList.toggle('full'); });
  $('form').addEventListener('submit', function (e) {
    e.preventDefault();
    var url = urlEl.value.trim();
    if (!url) {
      say('请先输入要播放的地址', 'fail');
      urlEl.focus();
      return;
    }
    remember(url);
    command($('play'), '播放', 'player/play.do?url=' + encodeURIComponent(url), function (text) {
      return /^OK\r?\n/.test(text) ? '播放：已发送，等待播放器应答…' : '播放：' + text;
    });
  });
  $('pause').addEventListener('click', function () {
    command(this, '暂停/继续', 'player/pause.do', sent('暂停/继续'));
  });
  $('stop').addEventListener('click', function () {
    command(this, '停止', 'player/stop.do', sent('停止'));
  });
  $('close').addEventListener('click', function () {
    command(this, '关闭', 'player/close.do', sent('关闭'));
  });

  var urls = load();
  render(urls);
  if (urls.length) urlEl.value = urls[0];
  poll();
})();
</script>
</body>
</html>
)page";

}  // namespace

// The page is assembled as head, charset, then rest. The charset lands inside the meta attribute,
// so "GBK" yields <meta charset="GBK">, matching the Content-Type header written by DoGet.
std::string RemotePageText(std::string_view charset) {
  std::string page;
  // The exact total is reserved up front, so the three appends never reallocate.
  page.reserve(kPageHead.size() + charset.size() + kPageRest.size());
  // The charset is appended as given, with no escaping. Callers pass the host's configured charset
  // name.
  page.append(kPageHead).append(charset).append(kPageRest);
  return page;
}

// The request is ignored, so every GET to this route gets the same page. Its links are relative,
// so they follow whatever prefix the request arrived under.
void TLinuxItem_Remote::DoGet(TRequest&, TResponse& response) {
  // A single charset value feeds both the header and the meta element, so the browser and the
  // document cannot disagree about the encoding.
  const std::string& charset = Linux.Home.Charset;
  // The page is built in UTF-8, including its declared charset name, and converted only
  // afterwards. This keeps the meta text identical to the header's value.
  response.SetContentType("text/html; charset=" + charset);
  // Bodies are the service's 8-bit text; the host turns them into the charset it names.
  response.Write(Utf8ToAnsiOrEmpty(RemotePageText(charset)));
}

// Children are registered in listing order. The player group's own Initialize then adds its six
// .do routes beneath "player".
void RegisterServiceItems(TLinuxItem& root) {
  // Registering the group under "player" lets the page's relative links resolve. For example, a
  // page fetched at /bin/remote.do calls /bin/player/status.do.
  RegisterItem<TLinuxItem_Player>(root, kPlayerGroupName);
  RegisterItem<TLinuxItem_Remote>(root, kRemotePageName);
}

}  // namespace castavel
