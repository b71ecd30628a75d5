  /*
   * The explorer page's self-test (client/explorer-selftest.js): quarvel-tree
   * --format=html --selftest puts it at the end of the page's script, for
   * test/t/explorer.pl and bench/explorer.sh; users' pages go without it.
   * Opened with #selftest&..., it acts through the page's own event handlers
   * as a user would (events dispatched on the rows, clicks at the pixel of a
   * source character, keys on the outline, the function list, the search
   * box) and reads what the page then shows back from its DOM.  Parameters:
   * select=ID,... click=L:C,... measure (only the time each select and click
   * took, nothing read back), keys=ID:Key:Key..., match=K,... texts (the
   * texts the page shows), fn=K,... (the K-th function chosen),
   * find=TEXT&steps=N (TEXT typed into the search box, then Enter N times),
 * problems=SEVERITY:RULE,... (the problem list's filters set, either part
 * empty for every one; the problems then listed).
   * The report is JSON in a hidden <pre id="selftest-result">.
   */
  void document.body.offsetHeight;      /* the first layout belongs to opening the page */
  var ready = performance.now();

  if (params.selftest !== undefined && F) selftest();

  function selftest() {
    var m = F.m, out = { ready: ready, nodes: m.n, lines: m.lines.length, roots: [], select: [],
                         click: [], keys: [], match: [], fn: [], find: [], problems: [], error: null,
                         file: data.files.indexOf(F), selected: state.sel >= 0 ? m.id[state.sel] : null };
    /* what the page drew when it opened */
    var firstLine = srcPane.querySelector('.line'), firstRow = treePane.querySelector('.row');
    out.drawn = { lines: srcPane.querySelectorAll('.line').length, rows: treePane.querySelectorAll('.row').length,
                  firstLine: firstLine ? [+firstLine.getAttribute('data-line'), firstLine.querySelector('.code').textContent] : null,
                  firstRow: firstRow ? m.id[+firstRow.getAttribute('data-i')] : null };
    function texts(sel) { return Array.prototype.map.call(document.querySelectorAll(sel), function (e) { return e.textContent; }); }
    if (params.texts !== undefined) {
      out.texts = { title: document.title, head: $('srchead').textContent, files: texts('#files button'),
                    lines: texts('#source .line .code'), rows: texts('#tree .row .content'),
                    status: $('status').textContent, errmsg: texts('#source .errmsg'),
                    functions: texts('#functions option').slice(1) };
    }
    function list(name) { return params[name] ? params[name].split(',') : []; }
    /* the problem list under each filter: its numbers and texts */
    list('problems').forEach(function (f) {
      var parts = f.split(':'), sev = $('problem-severity'), rule = $('problem-rule');
      if (!sev || !rule) { out.problems.push(null); return; }
      sev.value = parts[0] || ''; sev.dispatchEvent(new Event('change'));
      rule.value = parts[1] || ''; rule.dispatchEvent(new Event('change'));
      out.problems.push({ heading: document.querySelector('#problems h2').textContent,
                          rules: Array.prototype.map.call(rule.options, function (o) { return o.value; }).slice(1),
                          shown: Array.prototype.map.call(document.querySelectorAll('#problems li'), function (li) {
                            return li.value + ' ' + li.textContent; }) });
    });
    function mouse(el, type, x, y) {
      el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window,
                                              clientX: x || 0, clientY: y || 0 }));
    }
    /* the rendered outline row of node id, after scrolling it into view as a user would */
    function rowOf(id) {
      var i = m.byId.get(id);
      if (i === undefined) return null;
      unfoldTo(i);
      treeList.show(state.rowOf.get(i), state.rowOf.get(i), false);
      return treePane.querySelector('.row[data-i="' + i + '"]');
    }
    function selectedRow() {
      var el = treePane.querySelector('.row[aria-selected="true"]');
      if (!el) return null;
      var r = el.getBoundingClientRect(), p = treePane.getBoundingClientRect();
      return { id: m.id[+el.getAttribute('data-i')], inView: r.top >= p.top - 1 && r.bottom <= p.bottom + 1 };
    }
    /* the source places marked with cls, read from the drawn lines from top to bottom */
    function lit(cls) {
      var save = srcPane.scrollTop, first = null, last = null, broken = false, prevLine = 0, prevEol = true;
      var page = Math.max(1, Math.floor(srcPane.clientHeight / ROW));
      for (var top = 0; top < m.lines.length; top += page) {
        srcPane.scrollTop = top * ROW; srcList.render(true);
        var lines = srcList.win.children;
        for (var k = 0; k < lines.length; k++) {
          var line = lines[k], L = +line.getAttribute('data-line');
          if (L < top + 1 || L > top + page) continue;
          var code = line.querySelector('.code'), ch = 0, runs = [];
          for (var c = code.firstChild; c; c = c.nextSibling) {
            var len = c.textContent.length;
            if (c.nodeType === 1 && c.classList.contains(cls)) {
              if (runs.length && runs[runs.length - 1][1] === ch) runs[runs.length - 1][1] += len;
              else runs.push([ch, ch + len]);
            }
            ch += len;
          }
          var eol = line.classList.contains('eol-' + cls);
          if (!runs.length && !eol) continue;
          if (runs.length > 1) broken = true;
          var a = runs.length ? runs[0][0] : m.lines[L - 1].length;
          var b = runs.length ? runs[0][1] : a;
          /* a span that goes on from the line before starts at the line's first byte */
          if (first && (L !== prevLine + 1 || !prevEol || a !== 0)) broken = true;
          if (!first) first = [L, byteOf(m, L - 1, a)];
          if (b > a) last = [L, byteOf(m, L - 1, b) - 1];
          else if (eol) last = [L, lineBytes(m, L - 1) + 1];
          if (eol && b !== m.lines[L - 1].length) broken = true;
          prevLine = L; prevEol = eol;
        }
      }
      srcPane.scrollTop = save; srcList.render(true);
      return first ? { span: first.concat(last), whole: !broken } : null;
    }
    function srcInView(i) {
      return srcList.visible(m.sl[i] - 1);
    }
    var k, r;
    for (r = 0; r < treeList.count; r++) if (m.depth[state.rows[r]] === 0) out.roots.push(m.id[state.rows[r]]);
    /* select: a pointer over the row, then a click on it */
    list('select').forEach(function (id) {
      var row = rowOf(+id), res = { id: +id };
      if (!row) { res.missing = true; out.select.push(res); return; }
      var rect = row.getBoundingClientRect();
      mouse(row, 'mouseover', rect.left + 5, rect.top + 5);
      res.hovered = params.measure !== undefined ? null : lit('hov');
      row = rowOf(+id);
      rect = row.getBoundingClientRect();
      var t0 = performance.now();
      mouse(row, 'click', rect.left + 5, rect.top + 5);
      void document.body.offsetHeight;     /* the layout the click caused */
      res.ms = performance.now() - t0;
      var i = state.sel;
      if (params.measure !== undefined) { res.selected = i >= 0 ? m.id[i] : null; out.select.push(res); return; }
      res.selected = i >= 0 ? m.id[i] : null;
      res.inView = i >= 0 && srcInView(i);
      res.lit = lit('sel');
      res.row = selectedRow();
      out.select.push(res);
    });
    /* click: the pointer on the pixel of a source byte (L:C, C past the line: after its end) */
    list('click').forEach(function (place) {
      var lc = place.split(':'), L = +lc[0], C = +lc[1], res = { line: L, col: C };
      deselect();
      state.clicked = null;
      srcList.show(L - 1, L - 1, true);
      var line = srcPane.querySelector('.line[data-line="' + L + '"]');
      var code = line.querySelector('.code'), ch = charOf(m, L - 1, C), x, y;
      var len = m.lines[L - 1].length;
      srcPane.scrollLeft = 0;
      if (ch >= len) {
        var cr = code.getBoundingClientRect();
        x = cr.right + 3; y = cr.top + ROW / 2;
        if (x > srcPane.getBoundingClientRect().right - 5) { srcPane.scrollLeft = x - 200; cr = code.getBoundingClientRect(); x = cr.right + 3; }
      } else {
        var walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT), t, seen = 0;
        while ((t = walker.nextNode()) && seen + t.length <= ch) seen += t.length;
        var range = document.createRange();
        range.setStart(t, ch - seen); range.setEnd(t, ch - seen + 1);
        var rc = range.getBoundingClientRect();
        if (rc.right > srcPane.getBoundingClientRect().right - 5) {
          srcPane.scrollLeft = rc.left - 200; rc = range.getBoundingClientRect();
        }
        x = (rc.left + rc.right) / 2; y = (rc.top + rc.bottom) / 2;
      }
      var target = document.elementFromPoint(x, y) || srcPane;
      var t1 = performance.now();
      mouse(target, 'click', x, y);
      void document.body.offsetHeight;
      res.ms = performance.now() - t1;
      res.place = state.clicked;
      res.selected = state.sel >= 0 ? m.id[state.sel] : null;
      res.lit = state.sel >= 0 && params.measure === undefined ? lit('sel') : null;
      res.row = selectedRow();
      out.click.push(res);
    });
    /* keys: ID:Key:Key...: select ID, then each key on the outline; the node selected after each */
    list('keys').forEach(function (spec) {
      var parts = spec.split(':'), row = rowOf(+parts[0]), seen = [];
      if (row) mouse(row, 'click', 1, 1);
      parts.slice(1).forEach(function (key) {
        treePane.dispatchEvent(new KeyboardEvent('keydown', { key: key, bubbles: true, cancelable: true }));
        var s = selectedRow();
        seen.push(s ? s.id : null);
      });
      out.keys.push({ start: +parts[0], keys: parts.slice(1), selected: seen,
                      lit: state.sel >= 0 ? lit('sel') : null });
    });
    /* match: a click on the K-th match's entry */
    list('match').forEach(function (kk) {
      var b = document.querySelector('#matches button.match[data-match="' + kk + '"]');
      if (!b) { out.match.push({ k: +kk, missing: true }); return; }
      b.click();
      out.match.push({ k: +kk, selected: state.sel >= 0 ? m.id[state.sel] : null, lit: lit('sel') });
    });
    /* fn: the K-th entry of the function list chosen */
    list('fn').forEach(function (kk) {
      var box = $('functions'), o = box.options[+kk + 1];
      if (!o) { out.fn.push({ k: +kk, missing: true }); return; }
      box.value = o.value;
      box.dispatchEvent(new Event('change', { bubbles: true }));
      out.fn.push({ k: +kk, label: o.textContent, selected: state.sel >= 0 ? m.id[state.sel] : null, lit: lit('sel') });
    });
    /* find: the text typed, then Enter steps times; where each lands */
    if (params.find !== undefined) {
      var box = $('find');
      box.focus();
      box.value = params.find;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      out.findCount = $('findcount').textContent;
      for (var s = 0; s < +(params.steps || 1); s++) {
        box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        var mark = srcPane.querySelector('.fnd'), at = null;
        if (mark) {
          var fline = mark.closest('.line'), FL = +fline.getAttribute('data-line'), before = 0;
          for (var c3 = fline.querySelector('.code').firstChild; c3 && c3 !== mark; c3 = c3.nextSibling) before += c3.textContent.length;
          at = [FL, byteOf(m, FL - 1, before), texts('#source .line[data-line="' + FL + '"] .fnd').join('')];
        }
        out.find.push({ found: at, count: $('findcount').textContent,
                        selected: state.sel >= 0 ? m.id[state.sel] : null });
      }
    }
    out.matchEntries = document.querySelectorAll('#matches button.match').length;
    out.matchTexts = texts('#matches button.match');
    out.captureEntries = document.querySelectorAll('#matches button.cap').length;
    /* the error place: the marked byte (or the mark past the end) and the message beside it */
    if (F.error) {
      srcList.show(F.error.line - 1, F.error.line - 1, true);
      var mark = srcPane.querySelector('.err');
      if (mark) {
        var eline = mark.closest('.line'), L2 = +eline.getAttribute('data-line'), col;
        if (mark.classList.contains('eot')) col = lineBytes(m, L2 - 1) + 1;
        else {
          var before = 0, code2 = eline.querySelector('.code');
          for (var c2 = code2.firstChild; c2 && c2 !== mark; c2 = c2.nextSibling) before += c2.textContent.length;
          col = byteOf(m, L2 - 1, before);
        }
        var msg = eline.querySelector('.errmsg');
        out.error = { line: L2, col: col, message: msg ? msg.textContent.replace(/^\u2190 /, '') : null,
                      marks: srcPane.querySelectorAll('.err').length };
      }
    }
    out.dark = matchMedia('(prefers-color-scheme: dark)').matches;
    out.background = getComputedStyle(document.body).backgroundColor;
    out.elapsed = performance.now() - ready;
    var style = document.createElement('style'), pre = document.createElement('pre');
    style.textContent = '#selftest-result { display: none; }';
    document.head.appendChild(style);
    pre.id = 'selftest-result';
    pre.textContent = JSON.stringify(out);
    document.body.appendChild(pre);
  }
