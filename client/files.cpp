/*
 * files.cpp
 *    The loop over quarvel-tree's files (files.h): each file read and handed
 *    to the mode's work, the errors reported and counted, the progress line
 *    on a terminal.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "common.h"
#include "files.h"
#include "options.h"

namespace {

struct Progress
{
	bool		enabled = false;	/* several files, stderr a terminal */
	bool		shown = false;		/* the line is on the terminal now */
	size_t		total = 0;
	std::chrono::steady_clock::time_point start;

	/* take the line away before anything else is written */
	void clear()
	{
		if (shown)
		{
			fputs("\r\033[K", stderr);
			fflush(stderr);
			shown = false;
		}
	}

	void update(size_t done)
	{
		if (!enabled)
			return;
		auto		elapsed = std::chrono::steady_clock::now() - start;

		if (elapsed < std::chrono::seconds(1))
			return;
		fprintf(stderr, "\r%s: %zu/%zu files done\033[K", program, done, total);
		fflush(stderr);
		shown = true;
	}

	void finish()
	{
		if (shown)
		{
			fputc('\n', stderr);
			shown = false;
		}
	}
};

Progress	progress;

}								/* namespace */

void
clearProgress()
{
	progress.clear();
}

void
complain(const std::string &message)
{
	progress.clear();
	fflush(stdout);
	/* the names in it are plainName's already; a control byte from elsewhere cannot break the line either */
	fprintf(stderr, "%s: %s\n", program, withoutControls(message).c_str());
}

void
out(const std::string &s)
{
	fwrite(s.data(), 1, s.size(), stdout);
}

int
eachFile(const std::vector<std::string> &files, bool anyTrue,
		 const std::function<bool(const std::string &, const std::string &)> &work)
{
	bool		errors = false;
	bool		allTrue = true;
	bool		someTrue = false;

	progress.enabled = files.size() > 1 && isatty(STDERR_FILENO);
	progress.total = files.size();
	progress.start = std::chrono::steady_clock::now();
	for (size_t i = 0; i < files.size(); i++)
	{
		const std::string &name = files[i];
		std::string text;
		std::string error;

		if (!readSource(name, &text, &error))
		{
			complain(error);
			errors = true;
		}
		else
		{
			try
			{
				bool		verdict = work(name, text);

				allTrue &= verdict;
				someTrue |= verdict;
				fflush(stdout);
			}
			catch (const FileError &e)
			{
				complain(e.message);
				errors = true;
			}
			catch (const Fatal &e)
			{
				complain(e.message);
				return exitError;
			}
		}
		progress.update(i + 1);
	}

	progress.finish();
	if (fflush(stdout) != 0 || ferror(stdout))
	{
		fprintf(stderr, "%s: cannot write the output: %s\n", program, strerror(errno));
		return exitError;
	}
	if (errors)
		return exitError;
	return (anyTrue ? someTrue : allTrue) ? exitOk : exitFailed;
}
