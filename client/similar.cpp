/*
 * similar.cpp
 *    quarvel-tree --similar (similar.h): each file's shingles from
 *    parse_shingles, every pair's similarity computed here as the server's
 *    shingle_similarity computes it (the distinct values the two share over
 *    those either has, in single precision, compared with the threshold as
 *    the %~ operator compares), and for the page each pair's
 *    similar_fragments.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "files.h"
#include "similar.h"

namespace {

// A program that parsed. Its text is kept after the shingles are read because the page sends it
// again for the fragments and prints it line by line.
struct File
{
	std::string name;
	std::string text;
	std::vector<long> shingles;	/* sorted, distinct */
};

// a and b are indexes into similarFiles' programs, a below b, so no program is paired with itself
// and no pair appears twice.
struct Pair
{
	size_t		a;
	size_t		b;
	float		similarity;
};

/* "{1,-2,3}" into its values */
std::vector<long>
arrayValues(const std::string &text)
{
	std::vector<long> values;
	const char *p = text.c_str();

	// Each turn steps over one brace or comma, then strtol reads a value and leaves p on the
	// separator after it. "{}" leaves through the break with no values.
	while (*p && *p != '}')
	{
		char	   *end;

		if (*p == '{' || *p == ',')
			p++;
		if (*p == '}' || !*p)
			break;
		values.push_back(strtol(p, &end, 10));
		p = end;
	}
	// similarity walks both lists in step and counts distinct values, so it needs them ascending
	// and without repeats: {3,1,3} becomes 1, 3.
	std::sort(values.begin(), values.end());
	values.erase(std::unique(values.begin(), values.end()), values.end());
	return values;
}

float
similarity(const std::vector<long> &a, const std::vector<long> &b)
{
	size_t		common = 0;

	// A program without shingles is like nothing, not even another empty one; this also keeps 0 /
	// 0 out of the division below.
	if (a.empty() || b.empty())
		return 0.0f;
	// A merge of two sorted lists: the side with the smaller value moves on, and equal values
	// count once and move both.
	for (size_t i = 0, j = 0; i < a.size() && j < b.size();)
	{
		if (a[i] < b[j])
			i++;
		else if (a[i] > b[j])
			j++;
		else
		{
			common++;
			i++;
			j++;
		}
	}
	// Shared values sit in both sizes, so they are taken off once to get the union: 1,2,3 and
	// 2,3,4 share 2, giving 2 / (3 + 3 - 2) = 0.5.
	return (float) common / (float) (a.size() + b.size() - common);
}

// Lines count from 1 and both ends of a range belong to it.
struct Fragment
{
	int			aFirst, aLast, bFirst, bLast, tokens;
};

/* One program's column: each line numbered, those of fragment k marked with class fk. */
std::string
column(const File &f, const std::vector<Fragment> &fragments, bool isA)
{
	std::vector<std::string> lines = splitLines(f.text);
	// One slot more than there are lines, so that line numbers index it directly; slot 0 stays
	// unused and -1 means no fragment.
	std::vector<int> fragmentOf(lines.size() + 1, -1);
	std::string out = "<pre class=\"file\">";

	for (size_t k = 0; k < fragments.size(); k++)
	{
		int			first = isA ? fragments[k].aFirst : fragments[k].bFirst;
		int			last = isA ? fragments[k].aLast : fragments[k].bLast;

		// A range that runs past the text is cut at its last line. Where fragments overlap, the
		// earlier one keeps the line.
		for (int l = first; l <= last && l >= 1 && (size_t) l <= lines.size(); l++)
			if (fragmentOf[l] < 0)
				fragmentOf[l] = (int) k;
	}
	for (size_t l = 1; l <= lines.size(); l++)
	{
		int			k = fragmentOf[l];
		char		number[32];

		snprintf(number, sizeof number, "%5zu ", l);
		// pageStyle has six colours, f0 to f5, so they repeat: k = 7 gets f1 and the title
		// "fragment 8".
		out += k < 0 ? "<span>" : "<span class=\"f" + std::to_string(k % 6) + "\" title=\"fragment " +
			std::to_string(k + 1) + "\">";
		/* a line is a block of its own: no newline between them */
		out += "<i>" + std::string(number) + "</i>" + htmlText(lines[l - 1]) + "</span>";
	}
	return out + "</pre>";
}

const char *const pageStyle =
	"body{font:14px/1.4 system-ui,sans-serif;margin:1em 2em;color:#222}"
	"h2{font-size:1.1em;margin-top:2em}table{border-collapse:collapse}"
	"td,th{padding:2px 10px;text-align:left;border-bottom:1px solid #ddd}"
	".side{display:flex;gap:1em}.side>div{flex:1;min-width:0}"
	"pre.file{font:12px/1.35 monospace;background:#fafafa;border:1px solid #ddd;padding:6px;"
	"overflow:auto;margin:0}pre.file i{color:#999;font-style:normal}"
	"pre.file span{display:block;min-height:1.35em}.f0{background:#ffe9a8}.f1{background:#cdeccd}"
	".f2{background:#d4e4fb}.f3{background:#f7d3e4}.f4{background:#e3d9f7}.f5{background:#d3f0ef}";

// For display only; the threshold is compared with the unrounded value, so a pair at 0.4996 prints
// as 0.500 yet misses a threshold of 0.5.
std::string
number(float x)
{
	char		s[32];

	snprintf(s, sizeof s, "%.3f", (double) x);
	return s;
}

}								/* namespace */

int
similarFiles(const char *connstr, const std::vector<std::string> &files, const char *threshold,
			 bool htmlPage)
{
	Connection	conn(connstr);
	std::vector<File> programs;
	bool		errors = false;
	double		limit = 0;

	try
	{
		// Column 0 holds the shingles; column 1 is the message to print when column 0 is null.
		const std::string sql = "SELECT " + conn.fn("parse_shingles") + "($1), " + conn.fn("parse_check") +
			"($1)";

		for (const std::string &name : files)
		{
			File		f;
			std::string error;

			f.name = name;
			if (!readSource(name, &f.text, &error))
			{
				complain(error);
				errors = true;
				continue;
			}

			Result		r(conn.query(sql, {&f.text}));

			if (!r.ok())
			{
				conn.needs(r.res, "--similar", "1.5");
				complain(plainName(name) + ": " + conn.message(r.res));
				errors = true;
				continue;
			}
			// A rejected program does not set errors, so the exit status still depends on the
			// pairs that remain.
			if (r.null(0, 0))
			{
				complain(plainName(name) + ": parse FAILED: " + r.value(0, 1) + " (left out)");
				continue;
			}
			f.shingles = arrayValues(r.value(0, 0));
			programs.push_back(std::move(f));
		}
		if (threshold)
			limit = strtod(threshold, nullptr);
		else
		{
			/* the module is loaded by now, and with it its setting */
			Result		r(conn.query("SELECT current_setting('quarvel.similarity_threshold')", {}));

			if (!r.ok())
				throw Fatal{"cannot read quarvel.similarity_threshold: " + conn.message(r.res)};
			limit = strtod(r.text(0, 0), nullptr);
		}
	}
	catch (const Fatal &e)
	{
		complain(e.message);
		return 2;
	}

	std::vector<Pair> pairs;

	for (size_t a = 0; a < programs.size(); a++)
		for (size_t b = a + 1; b < programs.size(); b++)
		{
			float		s = similarity(programs[a].shingles, programs[b].shingles);

			// The limit is narrowed to float first: 7 / 10 in single precision is slightly below
			// the double 0.7 and would miss a threshold of 0.7.
			if (s >= (float) limit)
				pairs.push_back({a, b, s});
		}
	// Stable, so equally similar pairs stay in the order of the command line.
	std::stable_sort(pairs.begin(), pairs.end(),
					 [](const Pair &x, const Pair &y) { return x.similarity > y.similarity; });

	if (!htmlPage)
		for (const Pair &p : pairs)
			printf("%s %s %s\n", number(p.similarity).c_str(), plainName(programs[p.a].name).c_str(),
				   plainName(programs[p.b].name).c_str());
	else
	{
		// The page is gathered in memory and written once at the end, so a Fatal on the way leaves
		// standard output empty.
		std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
			"<title>quarvel-tree --similar</title><style>" + std::string(pageStyle) +
			"</style></head>\n<body>\n<h1>Programs that are alike</h1>\n<p>" +
			std::to_string(programs.size()) + " programs, threshold " + htmlText(number((float) limit)) +
			": " + std::to_string(pairs.size()) + (pairs.size() == 1 ? " pair" : " pairs") + "</p>\n<ol>\n";

		for (size_t i = 0; i < pairs.size(); i++)
			page += "<li><a href=\"#pair" + std::to_string(i + 1) + "\">" + number(pairs[i].similarity) +
				" " + htmlText(programs[pairs[i].a].name) + " " + htmlText(programs[pairs[i].b].name) + "</a></li>\n";
		page += "</ol>\n";
		const std::string fragmentsSql = "SELECT * FROM " + conn.fn("similar_fragments") + "($1, $2)";

		for (size_t i = 0; i < pairs.size(); i++)
		{
			const File &a = programs[pairs[i].a];
			const File &b = programs[pairs[i].b];
			// Stays empty when the query fails; the section is then still written, with no rows
			// and no marked lines.
			std::vector<Fragment> fragments;

			try
			{
				Result		r(conn.query(fragmentsSql, {&a.text, &b.text}));

				if (!r.ok())
					throw FileError{plainName(a.name) + ", " + plainName(b.name) + ": " + conn.message(r.res)};
				// The columns are read by position and must come in the order of Fragment's
				// members.
				for (int row = 0; row < r.rows(); row++)
					fragments.push_back({r.number(row, 0), r.number(row, 1), r.number(row, 2),
										 r.number(row, 3), r.number(row, 4)});
			}
			catch (const FileError &e)
			{
				complain(e.message);
				errors = true;
			}
			catch (const Fatal &e)
			{
				complain(e.message);
				return 2;
			}
			page += "<section id=\"pair" + std::to_string(i + 1) + "\">\n<h2>" + number(pairs[i].similarity) +
				" " + htmlText(a.name) + " · " + htmlText(b.name) + "</h2>\n<table><tr><th>fragment</th><th>" +
				htmlText(a.name) + "</th><th>" + htmlText(b.name) + "</th><th>tokens</th></tr>\n";
			// The same k % 6 as in column, so a row has the colour of its lines.
			for (size_t k = 0; k < fragments.size(); k++)
				page += "<tr class=\"f" + std::to_string(k % 6) + "\"><td>" + std::to_string(k + 1) +
					"</td><td>lines " + std::to_string(fragments[k].aFirst) + "–" +
					std::to_string(fragments[k].aLast) + "</td><td>lines " + std::to_string(fragments[k].bFirst) +
					"–" + std::to_string(fragments[k].bLast) + "</td><td>" +
					std::to_string(fragments[k].tokens) + "</td></tr>\n";
			page += "</table>\n<div class=\"side\"><div>" + column(a, fragments, true) + "</div><div>" +
				column(b, fragments, false) + "</div></div>\n</section>\n";
		}
		page += "</body></html>\n";
		fwrite(page.data(), 1, page.size(), stdout);
	}
	// Output is buffered, so a failed write may show only at the flush; it is checked before the
	// status is chosen.
	if (fflush(stdout) != 0 || ferror(stdout))
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return 2;
	}
	// An error outranks the result: 2 is returned even when pairs were found and printed.
	if (errors)
		return 2;
	return pairs.empty() ? 1 : 0;
}
