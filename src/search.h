/*
 * search.h
 *    Structural search over a run's tree view (treeview.h): the pattern
 *    language's compiled form (pattern.cpp) and the matcher (match.cpp).
 *    The SQL functions are in search.cpp.
 */
#ifndef QUARVEL_SEARCH_H
#define QUARVEL_SEARCH_H

#include "frontend.h"
#include "treeview.h"
#include "trees.h"

/* ----------------------------------------------------------------
 * Compiled patterns (pattern.cpp)
 * ----------------------------------------------------------------
 */
enum Quantifier : uint8_t
{
	QUANT_ONE,
	QUANT_OPTIONAL,				/* ? */
	QUANT_ANY,					/* * */
	QUANT_SOME					/* + */
};

enum PredicateKind : uint8_t
{
	PRED_EQ,
	PRED_NOT_EQ,
	PRED_MATCH,
	PRED_OPERATOR
};

struct PatNode;

/* An element of a node pattern's list: a child, a descendant, or !field */
typedef struct PatChild
{
	bool		descendant;		/* ... P */
	bool		absent;			/* !field */
	Field		field;			/* field: P, !field; FIELD_NONE for none */
	Quantifier	quant;
	struct PatNode *pattern;
} PatChild;

typedef struct PatNode
{
	bool		alternation;	/* [P ...]: alts */
	bool		anyKind;		/* _ */
	NodeKind	kind;
	const char *text;			/* (KIND "text"): a leaf's whole token; null: any */
	int32_t		textLength;
	PatChild   *children;
	int			childCount;
	struct PatNode **alts;
	int			altCount;
	int		   *captures;		/* capture numbers given to this pattern */
	int			captureCount;
	bool		capturing;		/* a capture here or below */
	int			chain;			/* the longest chain of patterns the matcher walks from here */
} PatNode;

typedef struct Predicate
{
	PredicateKind kind;
	int			capture;
	int			otherCapture;	/* #eq? @a @b; -1: against text */
	const char *text;
	int32_t		textLength;
	struct varlena *regex;	/* #match?: the expression as text */
} Predicate;

typedef struct Pattern
{
	PatNode    *root;
	char	  **captureNames;	/* in order of first appearance */
	bool	   *captureQuantified;	/* under a quantifier: an array of nodes */
	int			captureCount;
	Predicate  *predicates;
	int			predicateCount;
	bool		quantified;		/* a quantifier somewhere: its first way depends on source order */
	const char **required;		/* leaf texts every match needs in the source */
	int32_t    *requiredLength;
	int			requiredCount;
} Pattern;

/*
 * The limits of a pattern: the captures it writes (each @name, wherever it
 * stands: each is a node in every match's captures), and the longest chain
 * of patterns, each inside or after another, that the matcher's recursion
 * follows.
 */
constexpr int patternMaxCaptures = 100;
constexpr int patternMaxChain = 1000;

/*
 * Compiles the pattern text into the current memory context; an ERROR with
 * SQLSTATE 42601 when it is not a pattern, 54000 past a limit above.
 */
extern Pattern *patternCompile(const char *text, size_t length);

/* ----------------------------------------------------------------
 * Matching (match.cpp)
 * ----------------------------------------------------------------
 */

/* One match: the matched node and, per capture, its nodes */
typedef struct Match
{
	int32_t		node;
	int32_t    *captureStart;	/* nodes of capture c: nodes[captureStart[c] .. [c + 1]) */
	int32_t    *nodes;
} Match;

/* Receives each match; the match's arrays last until the sink returns */
typedef void (*MatchSink) (void *arg, const Match *match);

/*
 * Hands the matches of pattern in the view's tree to sink (null: none), in
 * the order parse_match returns them, and returns their number; the view
 * has its descendants and fields, and its preorder unless first is set
 * (then it stops after one, and a plain tree's view need not have children
 * lists).  A view of a store reads its leaves' texts from it; one of a
 * MODE_VIEW run from source, through their spans.  collation serves
 * #match?.  The matcher's memory (its state and the matches of the node
 * being tried) is at most quarvel.match_memory; past it, an ERROR with
 * SQLSTATE 54000.
 */
extern int64_t matchTree(const Pattern *pattern, const TreeView *view, const char *source,
						 Oid collation, bool first, MatchSink sink, void *sinkArg);

#endif							/* QUARVEL_SEARCH_H */
