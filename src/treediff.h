/*
 * treediff.h
 *    The tree diff of two runs (treediff.cpp): a matching of the nodes of
 *    an old and a new tree, and the edit script that turns the one into the
 *    other.  parse_diff and parse_mapping (diff.cpp) form their rows from it.
 *
 * Both trees are read through their tree views and diffed as "list trees":
 * each tree of the forest parse_tree gives, under one root of its own, with
 * every chain of list links (stmtLst, fndeflst) written as one list node
 * whose children are the chain's items.  A chain's first link stands for
 * the list; each other link goes with the item it holds.  A link is a node
 * of a list kind with one or two children whose first is not of that kind
 * (and no leftover), and whose second, if any, is of that kind; a chain
 * goes on into a second child that is itself a link, and a second child of
 * the list's kind that is not a link is the list's last item.  Any other
 * node of a list kind (in a rejected forest) is an ordinary node.
 *
 * The matching, GumTree's in outline:
 *   1. top down, tallest first: a subtree of height 2 or more whose hash
 *      (kinds, texts, operators, children in order) occurs once unmatched
 *      in each tree is matched whole with its twin;
 *   2. bottom up, children before parents: a node of the old tree that is
 *      not matched takes the node of the new tree of its kind that the
 *      most of its children's partners (or candidates) hang under, when
 *      its dice (twice the nodes they share over the nodes below both) is
 *      0.5 or more; the shared nodes are counted through the children, so
 *      that the step is linear;
 *   3. each pair matched in step 2 (and the two roots) aligns its children:
 *      the matched children in order (the longest run of them in order on
 *      both sides) cut the rest into gaps, and each gap is aligned by an
 *      optimal weighted alignment (same subtree, same shape, same first
 *      child, same kind) when its two sides multiply to at most
 *      diffAlignCells, else by pairing nodes of the same kind in order; the
 *      pairs made are aligned the same way, down to the leaves.
 * The script, Chawathe's in outline, on the list trees: the new tree in
 * breadth-first order gives insert (a node not matched: whole, when
 * nothing below it is matched), update (a matched leaf whose text, or a
 * matched binary expr whose operator, differs) and move (a matched node
 * under a parent that is not its parent's partner, or out of the longest
 * in-order run of its siblings); then the old tree's unmatched nodes,
 * children first, give delete (whole, when nothing below is matched).
 */
#ifndef QUARVEL_TREEDIFF_H
#define QUARVEL_TREEDIFF_H

#include "treeview.h"

/* the most cells of one gap's optimal alignment (about 100 by 100 nodes) */
constexpr int64_t diffAlignCells = 10000;

/*
 * The memory one diff may take: its context, with the two node stores in
 * it, is checked before each large request; past limit, an ERROR 54000.
 */
typedef struct DiffMemory
{
	MemoryContext context;
	size_t		limit;			/* bytes */
} DiffMemory;

/* raises the ERROR unless bytes more fit in the context's limit */
extern void diffReserve(const DiffMemory *memory, size_t bytes);

/* One side's list tree: nodes in preorder, 0 the root above the forest */
typedef struct DiffSide
{
	const TreeView *view;
	int32_t		count;
	int32_t    *id;				/* parse_tree's id; -1 for the root */
	int32_t    *parent;			/* -1 for the root */
	int32_t    *place;			/* among the parent's children */
	int32_t    *size;			/* nodes of the subtree here, in this tree */
	int32_t    *childStart;		/* children of i: child[childStart[i] .. childStart[i + 1]) */
	int32_t    *child;
	int32_t    *height;			/* a leaf's is 1 */
	uint8_t    *kind;			/* NodeKind; KIND_COUNT for the root */
	char	   *op;				/* a binary expr's operator, else 0 */
	bool	   *item;			/* a list's item, which carries one link */
	uint64_t   *hash;			/* kinds, texts, operators */
	uint64_t   *shape;			/* kinds and operators */
	int32_t    *match;			/* the partner on the other side, or -1 */
} DiffSide;

enum DiffAction : uint8_t
{
	DIFF_INSERT,
	DIFF_DELETE,
	DIFF_UPDATE,
	DIFF_MOVE
};

constexpr const char *diffActionNames[] = {"insert", "delete", "update", "move"};

/* One action, by node of the list trees (-1: none) */
typedef struct DiffStep
{
	DiffAction	action;
	bool		whole;			/* insert, delete: the subtree, not the node alone */
	int32_t		oldNode;
	int32_t		newNode;
} DiffStep;

typedef struct TreeDiff
{
	DiffSide	old;
	DiffSide	cur;			/* the new tree */
	DiffStep   *steps;
	int32_t		stepCount;
	int32_t		stepRoom;
} TreeDiff;

/*
 * Matches the two views' trees (each with VIEW_CHILDREN and
 * VIEW_DESCENDANTS), and with script makes the edit script too; everything
 * in memory's context.  Raises an ERROR on a cancel or past the memory
 * limit.
 */
extern void treeDiff(TreeDiff *diff, const TreeView *oldView, const TreeView *newView,
					 const DiffMemory *memory, bool script);

/* The parse_tree nodes a step stands for (an item's link included) */
extern int32_t diffStepNodes(const TreeDiff *diff, const DiffStep *step);

#endif							/* QUARVEL_TREEDIFF_H */
