/*
 * common.cpp
 *    What the client's formats share: reading a file, the server's
 *    messages in one line, the place a rejection names.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

/* Folds a multi-line message into one line. */
std::string
oneLine(const char *message)
{
	std::string out;
	bool		pendingBreak = false;

	for (const char *p = message ? message : ""; *p; p++)
	{
		if (*p == '\n' || *p == '\r')
		{
			pendingBreak = true;
			continue;
		}
		if (pendingBreak)
		{
			if (*p == '\t' || *p == ' ')
				continue;
			if (!out.empty())
				out += "; ";
			pendingBreak = false;
		}
		out += *p;
	}
	return out;
}

bool
readSource(const std::string &name, std::string *text, std::string *error)
{
	FILE	   *f = name == "-" ? stdin : fopen(name.c_str(), "rb");

	if (!f)
	{
		*error = "cannot open " + name + ": " + strerror(errno);
		return false;
	}
	char		buffer[65536];
	size_t		n;

	while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
		text->append(buffer, n);
	bool		failed = ferror(f);
	int			saved = errno;

	if (f != stdin)
		fclose(f);
	if (failed)
	{
		*error = "cannot read " + name + ": " + strerror(saved);
		return false;
	}
	return true;
}

/*
 * The line and column parse_check's message names: both of its wordings
 * ("syntax error at line L, column C: ...", "nesting deeper than the
 * parser's stack at line L, column C: ...") name them before the token.
 */
void
messagePosition(const std::string &message, int *line, int *col)
{
	size_t		at = message.find(" at line ");

	*line = *col = 0;
	if (at != std::string::npos)
		sscanf(message.c_str() + at, " at line %d, column %d", line, col);
}

int
toInt(const char *value)
{
	return (int) strtol(value, nullptr, 10);
}
