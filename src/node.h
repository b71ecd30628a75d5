/*
 * node.h
 *    The node record of the syntax tree and the entry points that the
 *    scanner, the parser and the SQL functions share.
 *
 * This header is plain C++: it includes no server header, so that any file
 * may include it before or after the server's own.
 */
#ifndef QUARVEL_NODE_H
#define QUARVEL_NODE_H

#include <cstddef>
#include <cstdint>

/*
 * One node of the syntax tree.  Nodes are numbered in the order a parse run
 * makes them and name their parent and next sibling by id (-1 for none).
 * The node list runs from the newest node through nextTuple.
 */
typedef struct tuple
{
	int32_t		id;
	int32_t		version;		/* always -1 */
	int32_t		refversion;		/* always -1 */
	char		op;				/* 'a' leaf, '-' interior node */
	const char *content;		/* token text, or "--" for interior nodes */
	const char *nodename;		/* a string constant of the module */
	int32_t		nextsibling;
	int32_t		parent;
	struct tuple *nextTuple;
} Tuple;

/* in grammar.y: the node list */
extern Tuple *head;				/* newest node, or null when the list is empty */
extern Tuple *pt;				/* the node most recently made */
extern int32_t pos;				/* the id the next node gets */

extern Tuple *newTuple(int32_t id, int32_t version, int32_t refversion, char op,
					   const char *content, const char *nodename,
					   int32_t nextsibling, int32_t parent);
extern Tuple *getNextTuple(Tuple *tuple);
extern int	hasNextTuple(Tuple *tuple);
extern int	yyparse(void);
extern void yyerror(const char *s);

/* the text every interior node carries */
extern const char interiorContent[];

/* in lexer.l */
extern int	yylex(void);
extern void lexerinit(const char *text, size_t length);
extern void lexerfinish(void);

/* in quarvel.cpp: storage for the nodes of the current parse run */
extern Tuple *nodeRecord(void);
extern const char *nodeText(const char *text, size_t length);

#endif							/* QUARVEL_NODE_H */
