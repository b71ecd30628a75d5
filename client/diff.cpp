/*
 * diff.cpp
 *    quarvel-tree --diff OLD NEW (diff.h).  Both files go to the server as
 *    two parameters of one parse_diff call; a rejected one (parse_check) is
 *    said on standard error and diffed as its forest.
 *
 *   lines   NEW:LINE:COL: insert NODENAME "TEXT"
 *           NEW:LINE:COL: update NODENAME "OLD TEXT" -> "NEW TEXT"
 *           NEW:LINE:COL: move NODENAME "TEXT" from OLD:LINE:COL
 *           OLD:LINE:COL: delete NODENAME "TEXT"
 *           the actions on statements and functions (and the lists and
 *           loops that hold them) first, then the rest, each in the
 *           script's order; a text with its blanks folded to one and cut
 *           after 60 bytes ("...")
 *   jsonl   {"n":N,"action":S,"nodename":S,"nodes":N,"old_file":S,"new_file":S,
 *            "old":null or {"id","line","col","end_line","end_col","content"},
 *            "new":null or {"id","parent","place","line","col","end_line",
 *            "end_col","content"}}, in the script's order (parent null: the
 *           top of the forest)
 *   html    the explorer page of the two files, with the diff view
 *           (explorer.cpp, explorer.html): its data's "diff" member holds
 *           {"old": 0, "new": 1, "rows": [[N, ACTION, NODENAME, OSL, OSC, OEL,
 *           OEC, NSL, NSC, NEL, NEC, OLD TEXT, NEW TEXT], ...]}, null where a
 *           side has none
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "diff.h"
#include "explorer.h"
#include "files.h"

namespace {

struct Place
{
	bool		present = false;
	int			id = 0, line = 0, col = 0, endLine = 0, endCol = 0;
	std::string content;
};

struct Action
{
	int			n = 0;
	std::string action, nodename;
	int			nodes = 0;
	bool		hasParent = false;
	int			parent = 0, place = 0;
	Place		oldSide, newSide;
};

/* the script's rows, in order of n */
std::vector<Action>
readActions(Connection &conn, const std::string &oldText, const std::string &newText)
{
	std::string sql = "SELECT n, action, nodename, nodes, new_parent, new_place, "
		"old_id, old_start_line, old_start_col, old_end_line, old_end_col, old_content, "
		"new_id, new_start_line, new_start_col, new_end_line, new_end_col, new_content "
		"FROM " + conn.fn("parse_diff") + "($1, $2) ORDER BY n";
	Result		r(conn.query(sql, {&oldText, &newText}));

	if (!r.ok())
	{
		conn.needs(r.res, "--diff", "1.6");
		throw FileError{conn.message(r.res)};
	}

	std::vector<Action> actions(r.rows());

	for (int i = 0; i < r.rows(); i++)
	{
		Action	   &a = actions[i];

		a.n = r.number(i, 0);
		a.action = r.value(i, 1);
		a.nodename = r.value(i, 2);
		a.nodes = r.number(i, 3);
		a.hasParent = !r.null(i, 4);
		a.parent = a.hasParent ? r.number(i, 4) : 0;
		a.place = r.null(i, 5) ? 0 : r.number(i, 5);
		for (int side = 0; side < 2; side++)
		{
			Place	   &p = side ? a.newSide : a.oldSide;
			int			c = side ? 12 : 6;

			p.present = !r.null(i, c);
			if (!p.present)
				continue;
			p.id = r.number(i, c);
			p.line = r.number(i, c + 1);
			p.col = r.number(i, c + 2);
			p.endLine = r.number(i, c + 3);
			p.endCol = r.number(i, c + 4);
			p.content = r.value(i, c + 5);
		}
	}
	return actions;
}

/* a node's text on one line: blanks folded, controls escaped, cut after 60 bytes */
std::string
quoted(const std::string &text)
{
	constexpr size_t most = 60;
	std::string folded;

	for (size_t i = 0; i < text.size(); i++)
	{
		unsigned char c = (unsigned char) text[i];

		if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
		{
			if (!folded.empty() && folded.back() != ' ')
				folded += ' ';
			continue;
		}
		folded += (char) c;
	}
	while (!folded.empty() && folded.back() == ' ')
		folded.pop_back();

	bool		cut = folded.size() > most;

	if (cut)
	{
		size_t		n = most;

		while (n > 0 && ((unsigned char) folded[n] & 0xc0) == 0x80)
			n--;				/* not inside a character */
		folded.resize(n);
	}

	std::string out = "\"";

	for (char c : withoutControls(validUtf8(folded)))
	{
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + (cut ? "...\"" : "\"");
}

std::string
at(const std::string &name, const Place &p)
{
	return plainName(name) + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
}

/* a statement, a function, or a list or loop that holds them */
bool
statementLevel(const Action &a)
{
	static const char *const names[] = {"START", "fndeflst", "fndef", "stmtLst", "stmt", "loopStmt"};

	for (const char *n : names)
		if (a.nodename == n)
			return true;
	return false;
}

void
writeLines(const std::vector<Action> &actions, const std::string &oldName, const std::string &newName)
{
	std::vector<const Action *> order;

	for (const Action &a : actions)
		order.push_back(&a);
	std::stable_sort(order.begin(), order.end(), [](const Action *x, const Action *y) {
		return statementLevel(*x) && !statementLevel(*y);
	});

	std::string text;

	for (const Action *a : order)
	{
		if (a->action == "delete")
			text += at(oldName, a->oldSide) + ": delete " + a->nodename + " " + quoted(a->oldSide.content);
		else
		{
			text += at(newName, a->newSide) + ": " + a->action + " " + a->nodename + " ";
			if (a->action == "update")
				text += quoted(a->oldSide.content) + " -> " + quoted(a->newSide.content);
			else
				text += quoted(a->newSide.content);
			if (a->action == "move")
				text += " from " + at(oldName, a->oldSide);
		}
		text += '\n';
	}
	out(text);
}

void
jsonPlace(std::string *s, const Place &p, const Action *a)
{
	if (!p.present)
	{
		*s += "null";
		return;
	}
	*s += "{\"id\":" + std::to_string(p.id);
	if (a)
		*s += ",\"parent\":" + (a->hasParent ? std::to_string(a->parent) : std::string("null")) +
			",\"place\":" + std::to_string(a->place);
	*s += ",\"line\":" + std::to_string(p.line) + ",\"col\":" + std::to_string(p.col) +
		",\"end_line\":" + std::to_string(p.endLine) + ",\"end_col\":" + std::to_string(p.endCol) +
		",\"content\":";
	jsonString(s, p.content);
	*s += '}';
}

void
writeJsonLines(const std::vector<Action> &actions, const std::string &oldName, const std::string &newName)
{
	std::string text;

	for (const Action &a : actions)
	{
		text += "{\"n\":" + std::to_string(a.n) + ",\"action\":";
		jsonString(&text, a.action);
		text += ",\"nodename\":";
		jsonString(&text, a.nodename);
		text += ",\"nodes\":" + std::to_string(a.nodes) + ",\"old_file\":";
		jsonString(&text, oldName);
		text += ",\"new_file\":";
		jsonString(&text, newName);
		text += ",\"old\":";
		jsonPlace(&text, a.oldSide, nullptr);
		text += ",\"new\":";
		jsonPlace(&text, a.newSide, &a);
		text += "}\n";
	}
	out(text);
}

/* the page's "diff" member */
std::string
pageMember(const std::vector<Action> &actions)
{
	std::string s = "\"diff\":{\"old\":0,\"new\":1,\"rows\":[";

	for (size_t i = 0; i < actions.size(); i++)
	{
		const Action &a = actions[i];

		s += i ? ",[" : "[";
		s += std::to_string(a.n) + ",";
		jsonString(&s, a.action, true);
		s += ",";
		jsonString(&s, a.nodename, true);
		for (const Place *p : {&a.oldSide, &a.newSide})
			for (int v : {p->line, p->col, p->endLine, p->endCol})
				s += "," + (p->present ? std::to_string(v) : std::string("null"));
		for (const Place *p : {&a.oldSide, &a.newSide})
		{
			s += ",";
			if (p->present)
				jsonString(&s, p->content, true);
			else
				s += "null";
		}
		s += "]";
	}
	return s + "]}";
}

}								/* namespace */

int
diffFiles(const char *connstr, const std::string &oldName, const std::string &newName, Format format,
		  bool selftest)
{
	std::string texts[2], error;
	const std::string *names[2] = {&oldName, &newName};
	std::string shownOld = oldName == "-" ? "(standard input)" : oldName;
	std::string shownNew = newName == "-" ? "(standard input)" : newName;
	std::vector<Action> actions;

	if (oldName == "-" && newName == "-")
	{
		complain("--diff reads standard input for one of its files at most");
		return exitError;
	}
	if (format == Format::html && (oldName == "-" || newName == "-"))
	{
		complain("--diff --format=html reads both files by name, not standard input");
		return exitError;
	}
	for (int i = 0; i < 2; i++)
		if (!readSource(*names[i], &texts[i], &error))
		{
			complain(error);
			return exitError;
		}
	try
	{
		Connection	conn(connstr);

		for (int i = 0; i < 2; i++)
		{
			Result		r(conn.query("SELECT " + conn.fn("parse_check") + "($1)", {&texts[i]}));

			if (r.ok() && r.rows() == 1 && !r.null(0, 0))
				complain(plainName(i ? shownNew : shownOld) + ": parse FAILED: " + r.value(0, 0) +
						 "; diffed as its forest");
		}
		actions = readActions(conn, texts[0], texts[1]);
	}
	catch (const Fatal &e)
	{
		complain(e.message);
		return exitError;
	}
	catch (const FileError &e)
	{
		complain(e.message);
		return exitError;
	}

	int			status = actions.empty() ? exitOk : exitFailed;

	switch (format)
	{
		case Format::jsonl:
			writeJsonLines(actions, shownOld, shownNew);
			break;
		case Format::html:
			{
				std::string member = pageMember(actions);

				if (explorerPage(connstr, {oldName, newName}, nullptr, selftest, &member) == exitError)
					return exitError;
				break;
			}
		default:
			writeLines(actions, shownOld, shownNew);
	}
	return status;
}
