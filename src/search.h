/*
 * search.h
 *    Structural search over a run's tree: the shape of the tree (children in
 *    order, descendants, each node's field), the pattern language's compiled
 *    form (pattern.cpp) and the matcher (match.cpp).  The SQL functions are
 *    in search.cpp; parse_tree and parse_tree_json use the shape.
 */
#ifndef QUARVEL_SEARCH_H
#define QUARVEL_SEARCH_H

#include "frontend.h"
#include "trees.h"

/* ----------------------------------------------------------------
 * Fields: the role of a node in its parent
 *
 * A node's field follows from its parent's kind, its own kind and its
 * place among its parent's children; the table below is the whole rule.
 * A child that no line names (the only child of START, stmt, type, const
 * and of an expr that is not binary, or a leftover of a rejected program
 * in an unexpected place) has no field.
 * ----------------------------------------------------------------
 */
enum Field : uint8_t
{
	FIELD_NONE,
	FIELD_TYPE,
	FIELD_NAME,
	FIELD_PARAMETER,
	FIELD_BODY,
	FIELD_RESULT,
	FIELD_VALUE,
	FIELD_CALLEE,
	FIELD_ARGUMENT,
	FIELD_LEFT,
	FIELD_RIGHT,
	FIELD_ITEM,
	FIELD_REST,
	FIELD_COUNT
};

constexpr const char *fieldNames[FIELD_COUNT] = {
	nullptr, "type", "name", "parameter", "body", "result", "value", "callee",
	"argument", "left", "right", "item", "rest"
};

typedef struct FieldRule
{
	NodeKind	parent;
	int			place;			/* 0-based among the parent's children */
	NodeKind	child;
	Field		field;
} FieldRule;

constexpr FieldRule fieldRules[] = {
	{KIND_FNDEFLST, 0, KIND_FNDEF, FIELD_ITEM},
	{KIND_FNDEFLST, 1, KIND_FNDEFLST, FIELD_REST},
	{KIND_FNDEF, 0, KIND_TYPE, FIELD_TYPE},
	{KIND_FNDEF, 1, KIND_ID, FIELD_NAME},
	{KIND_FNDEF, 2, KIND_VARDECL, FIELD_PARAMETER},
	{KIND_FNDEF, 3, KIND_STMTLST, FIELD_BODY},
	{KIND_FNDEF, 4, KIND_EXPR, FIELD_RESULT},
	{KIND_VARDECL, 0, KIND_TYPE, FIELD_TYPE},
	{KIND_VARDECL, 1, KIND_ID, FIELD_NAME},
	{KIND_VARDECL, 2, KIND_CONST, FIELD_VALUE},
	{KIND_STMTLST, 0, KIND_STMT, FIELD_ITEM},
	{KIND_STMTLST, 1, KIND_STMTLST, FIELD_REST},
	{KIND_FNCALL, 0, KIND_ID, FIELD_CALLEE},
	{KIND_FNCALL, 1, KIND_CONST, FIELD_ARGUMENT},
	{KIND_EXPR, 0, KIND_EXPR, FIELD_LEFT},
	{KIND_EXPR, 1, KIND_EXPR, FIELD_RIGHT},
	{KIND_LOOPSTMT, 0, KIND_STMTLST, FIELD_BODY},
};

constexpr int fieldPlaces = 5;	/* the most children a rule gives a node */

/* The table above as a lookup by parent kind, place and child kind */
struct FieldTable
{
	Field		at[KIND_COUNT][fieldPlaces][KIND_COUNT];

	constexpr FieldTable() : at()
	{
		for (const FieldRule &r : fieldRules)
			at[r.parent][r.place][r.child] = r.field;
	}
};

constexpr FieldTable fieldTable;

static inline Field
nodeField(NodeKind parent, int place, NodeKind child)
{
	return place < fieldPlaces ? fieldTable.at[parent][place][child] : FIELD_NONE;
}

/* ----------------------------------------------------------------
 * The shape of a run's tree
 *
 * The nodes of a run as the forest that parse_tree's depth and
 * parse_tree_json follow (trees.h): each node's children in order, the
 * roots in ascending id order, and per node the number of nodes below it
 * (descendants) and its field.  In an accepted program the nodes below a
 * node are exactly the ids id - descendants .. id - 1.
 * ----------------------------------------------------------------
 */
typedef struct TreeShape
{
	int32_t		count;
	int32_t    *kidStart;		/* children of n: kids[kidStart[n] .. kidStart[n + 1]) */
	int32_t    *kids;			/* -1: a child the forest cut out */
	int32_t    *roots;
	int32_t		rootCount;
	int32_t    *descendants;
	uint8_t    *field;			/* a Field per node */
	uint8_t    *kind;			/* a NodeKind per node, read once from the store */
	bool		forest;			/* the run's parent links are not a plain tree */
} TreeShape;

/*
 * The shape of the store's nodes, in the current memory context; without
 * kids, only descendants and fields (kidStart, kids and roots are null
 * unless the parent links are no plain tree).
 */
extern void shapeBuild(TreeShape *shape, const NodeStore *store, bool kids);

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
 * Hands the matches of pattern in the shape's tree to sink (null: none), in
 * the order parse_match returns them, and returns their number; with first
 * set, stops after one (and then the shape need not have been built with
 * kids).  collation serves #match?.  The matcher's memory (its state and
 * the matches of the node being tried) is at most quarvel.match_memory;
 * past it, an ERROR with SQLSTATE 54000.
 */
extern int64_t matchTree(const Pattern *pattern, const NodeStore *store, const TreeShape *shape,
						 Oid collation, bool first, MatchSink sink, void *sinkArg);

#endif							/* QUARVEL_SEARCH_H */
