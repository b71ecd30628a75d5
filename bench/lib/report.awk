# Reads samples.txt ("figure side run value") and prints one line per figure:
# both sides' medians, the ratio of the medians (what the goal is judged on),
# the goal and whether it is met.  "paired" is the median of the ratios of the
# two sides within each round, which a machine whose speed drifts from round
# to round disturbs less.  With -v md=FILE also writes a Markdown table.
function sortmed(list,    n, i, j, t, v) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++)            # insertion sort, n is small
        for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    if (n == 0) return -1
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function median(key) { return sortmed(vals[key]) }
function count(key,    v) { return split(vals[key], v, " ") }
# the median over rounds of (a/b), or of (a/b)/(c/d) when c is given
function paired(a, b, c, d,    r, list) {
    list = ""
    for (r = 1; r <= maxrun; r++) {
        if (!((a, r) in at) || !((b, r) in at)) continue
        if (c != "") {
            if (!((c, r) in at) || !((d, r) in at)) continue
            list = list " " (at[a, r] / at[b, r]) / (at[c, r] / at[d, r])
        } else
            list = list " " at[a, r] / at[b, r]
    }
    return sortmed(list)
}
function num(v, unit) { return sprintf(v >= 1000 ? "%.0f%s" : v >= 10 ? "%.1f%s" : "%.3f%s", v, unit) }
function line(figure, left, lval, right, rval, ratio, pair, op, goal, unit,    met, ptxt) {
    met = (op == ">=") ? (ratio >= goal) : (ratio <= goal)
    ptxt = pair > 0 ? sprintf("%.3f", pair) : "-"
    printf("%-12s %-28s %-30s %s %6.3f  paired %5s  goal %s %-4s %s\n", figure,
           left " " num(lval, unit), right " " num(rval, unit), pair < 0 ? "value" : "ratio", ratio, ptxt, op, goal,
           met ? "met" : "NOT MET")
    if (md != "")
        printf("| %s | %s: %s | %s: %s | %.3f | %s | %s %s | %s |\n", figure, left, num(lval, unit),
               right, num(rval, unit), ratio, ptxt, op == ">=" ? "≥" : "≤", goal,
               met ? "yes" : "**no**") >> md
}
{
    vals[$1 " " $2] = vals[$1 " " $2] " " $4
    at[$1 " " $2, $3] = $4
    if ($3 > maxrun) maxrun = $3
}
END {
    if (md != "") {
        print "| figure | quarvel (median) | against (median) | ratio | paired | goal | met |" > md
        print "|---|---|---|---|---|---|---|" >> md
    }
    for (c = 1; c <= 4; c *= 2) {
        a = median("cycle/" c " cycle"); b = median("cycle/" c " select1")
        if (a < 0 || b < 0) continue
        line("cycle/" c, "cycle", a, "3x SELECT 1", b, a / b,
             paired("cycle/" c " cycle", "cycle/" c " select1"), ">=", "0.90", " tps")
        ca[c] = a; cb[c] = b
    }
    f = median("cycle/1 floor")
    if (f > 0 && cb[1] > 0) {
        printf("%-12s %-28s %-30s ratio %6.3f  paired %5.3f  (no module: the most the cycle's SQL reaches)\n",
               "cycle/floor", "built-ins " num(f, " tps"), "3x SELECT 1 " num(cb[1], " tps"), f / cb[1],
               paired("cycle/1 floor", "cycle/1 select1"))
        if (md != "")
            printf("| cycle/floor (no module) | built-ins: %s | 3x SELECT 1: %s | %.3f | %.3f | — | — |\n",
                   num(f, " tps"), num(cb[1], " tps"), f / cb[1], paired("cycle/1 floor", "cycle/1 select1")) >> md
    }
    if (ca[1] > 0 && ca[4] > 0)
        line("scale-up", "cycle 4:1", ca[4] / ca[1], "3x SELECT 1 4:1", cb[4] / cb[1],
             (ca[4] / ca[1]) / (cb[4] / cb[1]),
             paired("cycle/4 cycle", "cycle/1 cycle", "cycle/4 select1", "cycle/1 select1"), ">=", "0.9", "")
    a = median("parse quarvel"); j = median("parse jsonb"); k = median("parse json")
    if (a > 0) {
        line("parse/jsonb", "parse", a / 1e6, "::jsonb", j / 1e6, a / j,
             paired("parse quarvel", "parse jsonb"), ">=", "3", " MB/s")
        line("parse/json", "parse", a / 1e6, "::json", k / 1e6, a / k,
             paired("parse quarvel", "parse json"), ">=", "0.5", " MB/s")
    }
    a = median("extract quarvel"); b = median("extract series")
    if (a > 0)
        line("extract", "\"extract\"()", a / 1e6, "generate_series", b / 1e6, a / b,
             paired("extract quarvel", "extract series"), ">=", "0.7", " M rows/s")
    a = median("append quarvel"); b = median("append length")
    if (a > 0)
        line("append", "genLexerStream", a / 1e6, "length()", b / 1e6, a / b,
             paired("append quarvel", "append length"), ">=", "0.8", " M lines/s")
    a = median("memory rss"); b = median("memory arena")
    if (a > 0)
        line("memory", "RssAnon delta", a, "arena context", b, a, -1, "<=", "16", " B/node")
    # the cycle against its floor: the same statements from built-ins
    for (c = 1; c <= 4; c *= 4) {
        a = median("cycle/" c " cycle"); f = median("cycle/" c " floor")
        if (a > 0 && f > 0)
            line("cycle-fl/" c, "cycle", a, "built-ins", f, a / f,
                 paired("cycle/" c " cycle", "cycle/" c " floor"), ">=", "0.95", " tps")
    }
    # append + parse as a user does it, per input class, against the casts
    split("dense indented deep", classes, " ")
    gj["dense"] = 3; gj["indented"] = 5; gj["deep"] = 3
    gk["dense"] = 0.45; gk["indented"] = 0.75; gk["deep"] = 0.45
    j = median("user jsonb"); k = median("user json")
    for (i = 1; i <= 3; i++) {
        c = classes[i]
        for (e = 1; e <= 2; e++) {
            side = e == 1 ? "quarvel" : "noecho"
            a = median("user/" c " " side)
            if (a <= 0 || j <= 0) continue
            tag = e == 1 ? "" : "-noecho"
            line(substr(c, 1, 5) tag "/jsonb", "append+parse", a / 1e6, "::jsonb", j / 1e6, a / j,
                 paired("user/" c " " side, "user jsonb"), ">=", gj[c], " MB/s")
            line(substr(c, 1, 5) tag "/json", "append+parse", a / 1e6, "::json", k / 1e6, a / k,
                 paired("user/" c " " side, "user json"), ">=", gk[c], " MB/s")
        }
    }
    for (i = 1; i <= 3; i++) {
        c = classes[i]
        a = median("fresh/" c " fresh"); b = median("fresh/" c " warm")
        if (a > 0 && b > 0)
            line("fresh/" substr(c, 1, 5), "fresh backend", a / 1e6, "warm backend", b / 1e6, a / b,
                 paired("fresh/" c " fresh", "fresh/" c " warm"), ">=", "0.95", " MB/s")
    }
    a = median("lines quarvel"); b = median("lines length")
    if (a > 0)
        line("lines", "genLexerStream", a / 1e6, "length()", b / 1e6, a / b,
             paired("lines quarvel", "lines length"), ">=", "0.9", " M lines/s")
    for (i = 1; i <= 3; i++) {
        c = classes[i]
        a = median("memory/" c " rss")
        if (a > 0)
            line("memory/" substr(c, 1, 5), "RssAnon delta", a, "M nodes", median("memory/" c " nodes") / 1e6,
                 a, -1, "<=", "16", "")
    }
    if (count("extract nodes"))
        printf("(extract and memory over %d nodes; %d cycle rounds, %d parse rounds)\n",
               median("extract nodes"), count("cycle/1 cycle"), count("parse quarvel"))
}
