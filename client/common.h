/*
 * common.h
 *    What quarvel-tree's files share (client/common.cpp): the connection to
 *    the server and the extension's schema, a file's tree as the server's
 *    rows in preorder, JSON strings, reading a file.
 */
#ifndef QUARVEL_CLIENT_COMMON_H
#define QUARVEL_CLIENT_COMMON_H

#include <initializer_list>
#include <string>
#include <vector>

#include <libpq-fe.h>

extern const char *const program;	/* "quarvel-tree", the messages' prefix */

/* Folds a multi-line message into one line. */
std::string oneLine(const char *message);

/* The whole of file name ("-": standard input) into text; false and why in error. */
bool		readSource(const std::string &name, std::string *text, std::string *error);

/* The line and column a parse_check message names (0 when it names none). */
void		messagePosition(const std::string &message, int *line, int *col);

/* The lines of a text, without their newlines; an empty text is one empty line. */
std::vector<std::string> splitLines(const std::string &text);

/*
 * A file name as a line of plain text shows it: as it is, unless it holds a
 * control character (U+0000-U+001F, U+007F-U+009F), a line or paragraph
 * separator (U+2028, U+2029), a byte that is not part of well-formed
 * UTF-8, a double quote or a backslash; then in double quotes, with \a \b
 * \t \n \v \f \r \" \\ and \xHH for each byte of the others (git's way
 * of quoting a path), so that no name can start a line of its own or pass
 * for another name.
 */
std::string plainName(const std::string &name);

/* s with each control byte (U+0000-U+001F, U+007F) as \n, \t, \r or \xHH: one line. */
std::string withoutControls(const std::string &s);

/*
 * s as text of an HTML page appended to out: &, <, > and " as references,
 * bytes that are not part of well-formed UTF-8 as U+FFFD, one per byte (the
 * page stays valid UTF-8).
 */
void		htmlText(std::string *out, const std::string &s);
std::string htmlText(const std::string &s);

/* s with each byte that is not part of well-formed UTF-8 as U+FFFD. */
std::string validUtf8(const std::string &s);

/* A server's integer column. */
int			toInt(const char *value);

/*
 * s as a JSON string appended to out.  Bytes that are not part of
 * well-formed UTF-8 become U+FFFD, one per byte (the document stays valid
 * UTF-8).  A page's data (forPage) escapes every "<" as well, so that it is
 * safe inside a <script> element, and keeps such a byte as the lone
 * surrogate U+DC80 + (byte - 0x80), so the page can count it as one byte.
 */
void		jsonString(std::string *out, const std::string &s, bool forPage = false);
std::string jsonString(const std::string &s);

/* ----------------------------------------------------------------
 * The server
 * ----------------------------------------------------------------
 */

/* Raised for errors after which the run cannot go on (no server, no extension). */
struct Fatal
{
	std::string message;
};

/* Raised for errors that end one file's work. */
struct FileError
{
	std::string message;
};

/*
 * One connection, opened on first use.  Opening checks that the extension
 * is installed, finds its schema in pg_extension and empties the session's
 * search_path, so that every statement names the extension's functions by
 * schema (fn) and everything else resolves in pg_catalog alone: nothing of
 * the same name elsewhere on the role's search_path runs instead.
 */
class Connection
{
public:
	explicit Connection(const char *connstr) : connstr_(connstr ? connstr : "") {}
	~Connection() { close(); }
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void		open();
	/* A cycle cut short leaves text collected: the next file gets a new backend. */
	void		close();

	/* The extension's function name, schema-qualified for a statement (opens the connection). */
	std::string fn(const char *name)
	{
		open();
		return schema_ + "." + name;
	}

	/* Runs sql with text parameters, each sent as binary; the result whatever its status. */
	PGresult   *query(const std::string &sql, std::initializer_list<const std::string *> params);

	/* The primary message of a failed result, in one line. */
	std::string message(const PGresult *res) const;

	/*
	 * When res failed because a function is missing (SQLSTATE 42883):
	 * raises Fatal, saying that option needs version of the extension (the
	 * server's message names the function).
	 */
	void		needs(const PGresult *res, const std::string &option, const char *version) const;

	const char *database() const { return conn_ ? PQdb(conn_) : ""; }

private:
	const char *connstr_;
	PGconn	   *conn_ = nullptr;
	std::string schema_;		/* quote_ident of the extension's schema */
};

/* PQclear when it goes out of scope. */
struct Result
{
	PGresult   *res;

	explicit Result(PGresult *r) : res(r) {}
	~Result() { PQclear(res); }
	Result(const Result &) = delete;
	Result &operator=(const Result &) = delete;
	bool		ok() const { return PQresultStatus(res) == PGRES_TUPLES_OK; }
	int			rows() const { return PQntuples(res); }
	bool		null(int row, int col) const { return PQgetisnull(res, row, col); }
	const char *text(int row, int col) const { return PQgetvalue(res, row, col); }
	int			number(int row, int col) const { return toInt(PQgetvalue(res, row, col)); }
	std::string value(int row, int col) const
	{
		return std::string(PQgetvalue(res, row, col), PQgetlength(res, row, col));
	}
};

/* ----------------------------------------------------------------
 * A file's tree
 * ----------------------------------------------------------------
 */

/* One row of "extract"() or of parse_tree(). */
struct Node
{
	int			id = 0;
	int			version = 0;
	int			refversion = 0;
	std::string op;
	std::string content;
	std::string nodename;
	int			nextsibling = -1;
	int			parent = -1;
	/* from parse_tree: first and last byte of the node's text */
	int			startLine = 0;
	int			startCol = 0;
	int			endLine = 0;
	int			endCol = 0;
	int			depth = 0;			/* from parse_tree, or found by the rebuild */
	/* from parse_tree since version 1.2: descendants, field and operator ("": null) */
	int			descendants = -1;
	std::string field;
	std::string oper;

	bool		leaf() const { return op == "a"; }
};

/*
 * The nodes of one file and its forest in preorder: every node whose parent
 * is -1 or no node of the file (or itself) is a root, roots in ascending id
 * order, children in sibling order (following their nextsibling chains,
 * each chain from a child that no sibling names, chains in ascending id
 * order of their first child, children on no chain last), and nodes that no
 * root reaches (a cycle of parents) make the lowest id of each group a root.
 * It is the forest parse_tree's depth and descendants describe.
 */
struct Forest
{
	std::vector<Node> nodes;	/* as the server delivered them */
	std::vector<size_t> order;	/* indexes into nodes, in preorder */
	std::vector<int> size;		/* per node: its subtree's nodes, itself included */
	size_t		roots = 0;
	bool		positions = false;	/* the rows came from parse_tree */
	bool		structure = false;	/* with descendants, field and operator (1.2) */
	std::string rejection;		/* parse_check's message; empty: accepted */
	int			rejectionLine = 0;
	int			rejectionCol = 0;
};

/*
 * The tree of file name from parse_tree and parse_check, its whole text sent
 * as one parameter: the nodes, and whether the program was accepted.  With
 * inPreorder the server sends the rows in source order, which is the
 * forest's preorder, and forest->order follows them (checked against the
 * rows' parents, depths, sibling links and descendants; rebuilt from the
 * links should they disagree); without it the rows come in parse_tree's
 * own order and order stays empty.  option names what needs parse_tree in
 * the message when the server lacks it.
 */
bool		readTree(Connection &conn, const std::string &name, const std::string &text,
					 const char *option, bool inPreorder, Forest *forest);

/* Reads the rows of res (from "extract"() or parse_tree()) into forest->nodes. */
void		readNodes(const PGresult *res, bool positions, Forest *forest);

/* Puts the forest in preorder from its nodes' parent and nextsibling links. */
void		linkPreorder(Forest *forest);

#endif
