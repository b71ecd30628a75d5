-- Generated programs 1 to :programs of :functions functions each, the same
-- bytes on every server; every 17th program ends with a function that does
-- not parse.  :filter keeps some of them (true: all).
INSERT INTO programs (program, name, source)
SELECT g, format('prog%s', g), s.source
FROM generate_series(1, :programs) g, LATERAL (
    SELECT string_agg(CASE i % 3
        WHEN 0 THEN format(E'int f%sx%s(int n;) {\n    log(''s%s'');\n    int k = %s;;\n'
                           '    loop c%s(1); end;\n    return n * k / c%s(10);\n};',
                           g, i, i % 10, g % 100, (g + i) % 13, (g * i) % 11)
        WHEN 1 THEN format(E'void f%sx%s(float x = %s;) {\n    c%s(''w%s'');\n'
                           '    loop loop c%s(%s); end; c%s(2); end;\n    return x;\n};',
                           g, i, i % 7, (g + 2 * i) % 13, g % 5, i % 13, g % 9, (g + i) % 11)
        ELSE format(E'float f%sx%s(int y;) {\n    float z;;\n    return y / c%s(3) * %s;\n};',
                    g, i, (g + 3 * i) % 13, i)
        END, E'\n' ORDER BY i)
        || CASE WHEN g % 17 = 0 THEN E'\nint broken(int n;) { return; };' ELSE '' END AS source
    FROM generate_series(1, :functions) i
) s
WHERE :filter;
