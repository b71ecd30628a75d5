/*
 * diffapply.h
 *    The fuzz driver's applier of parse_diff's rows (as the guide's chapter
 *    "What changed" defines each action; test/t/lib/QuarvelDiff.pm is the
 *    Perl one): the old version's tree from parse_tree's rows read as a
 *    list tree, the rows applied in order of n, the result compared with
 *    the new version's list tree.  Returns "" when they agree, else what
 *    went wrong.
 *
 *   tree rows:    id, nodename, content, parent, op, operator
 *   diff rows:    n, action, nodename, old_id, new_id, new_parent, new_place, nodes, new_content
 *   mapping rows: old_id, new_id
 * Every value as text, "<null>" for null.
 */
#ifndef QUARVEL_FUZZ_DIFFAPPLY_H
#define QUARVEL_FUZZ_DIFFAPPLY_H

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace diffapply
{

/* Replays a tree diff and checks its outcome: apply reads both versions through readTree and
   build, which flatten chains of list nodes into one node with many children. It then performs
   each row on the old tree, taking inserted nodes from the new one. Nodes put somewhere wait in
   their parent's placed map until finish merges them with the children that stayed, after which
   same compares the two trees. Any disagreement comes back as text, and an empty string means
   success. */
typedef std::vector<std::vector<std::string>> Rows;

struct Node
{
	int			id = -1;		/* parse_tree's id; -1 for the root and for copies */
	std::string kind, text, op;
	bool		leaf = false, list = false, item = false;
	std::vector<Node *> kids;
	/* Keyed by the final index among the children, and kept apart from kids until finish, so later
	   rows cannot shift a place already given. */
	std::map<int, Node *> placed;
	Node	   *at = nullptr;	/* the node it hangs under */
	/* Counted over the unflattened rows, so the links of a list are included; applying rows does
	   not change it. */
	int			size = 1;		/* parse_tree nodes of its subtree */
};

struct Tree
{
	/* Owns every node until the tree goes away, so a detached node stays valid and the raw
	   pointers survive growth of the vector. */
	std::vector<std::unique_ptr<Node>> pool;
	Node	   *root = nullptr;
	std::map<int, Node *> byId;	/* list-tree nodes */

	Node	   *make()
	{
		pool.emplace_back(new Node);
		return pool.back().get();
	}
};

struct Plain
{
	std::string kind, text, op;
	bool		leaf, leftover;
	int			parent;
	std::vector<int> kids;
};

static bool
listKind(const std::string &k)
{
	return k == "stmtLst" || k == "fndeflst";
}

/* A link holds one item, or an item followed by another node of its own list kind. An empty list,
   or one whose first child is a leftover leaf or has the list's own kind, stays an ordinary node. */
static bool
isLink(std::map<int, Plain> &n, int id)
{
	Plain	   &p = n[id];

	if (!listKind(p.kind) || p.kids.empty() || p.kids.size() > 2)
		return false;
	if (n[p.kids[0]].kind == p.kind || n[p.kids[0]].leftover)
		return false;
	return p.kids.size() == 1 || n[p.kids[1]].kind == p.kind;
}

static int
plainSize(std::map<int, Plain> &n, int id)
{
	int			s = 1;

	for (int k : n[id].kids)
		s += plainSize(n, k);
	return s;
}

static Node *
build(Tree &t, std::map<int, Plain> &n, int id)
{
	Plain	   &p = n[id];
	Node	   *x = t.make();
	std::vector<int> items;

	x->id = id;
	x->kind = p.kind;
	x->text = p.text;
	x->op = p.op;
	x->leaf = p.leaf;
	x->size = plainSize(n, id);
	x->list = isLink(n, id);
	/* Walks the chain and collects its items: if stmtLst 9 has children 5 and 8, and stmtLst 8 has
	   only 7, node 9 gets items 5 and 7. Node 8 gets no entry in byId. A tail that is no link
	   itself becomes the last item. */
	if (x->list)
		for (int link = id; link >= 0;)
		{
			std::vector<int> &k = n[link].kids;

			items.push_back(k[0]);
			link = -1;
			if (k.size() == 2)
			{
				if (isLink(n, k[1]))
					link = k[1];
				else
					items.push_back(k[1]);
			}
		}
	else
		items = p.kids;
	for (int c : items)
	{
		Node	   *k = build(t, n, c);

		k->item = x->list;
		k->at = x;
		x->kids.push_back(k);
	}
	t.byId[id] = x;
	return x;
}

static void
readTree(Tree &t, const Rows &rows)
{
	std::map<int, Plain> n;
	std::vector<int> roots;

	for (auto &r : rows)
	{
		Plain		p;

		p.kind = r[1];
		p.leftover = false;
		p.leaf = r[4] == "a";
		p.text = r[2];
		p.op = r[5] == "<null>" ? "" : r[5];
		p.parent = std::stoi(r[3]);
		n[std::stoi(r[0])] = p;
	}
	std::map<int, std::vector<int>> left;

	for (auto &e : n)
	{
		int			id = e.first, parent = e.second.parent;

		if (parent >= 0 && n.count(parent))
		{
			if (parent > id)
				n[parent].kids.push_back(id);
			else
			{
				left[parent].push_back(id);
				/* A leaf numbered after its parent is marked here, before any build, because
				   isLink depends on the mark. */
				e.second.leftover = e.second.leaf;
			}
		}
		else
			roots.push_back(id);
	}
	for (auto &l : left)
		for (int id : l.second)
			n[l.first].kids.push_back(id);
	t.root = t.make();
	for (int r : roots)
	{
		Node	   *k = build(t, n, r);

		k->at = t.root;
		t.root->kids.push_back(k);
	}
}

/* The copy keeps id -1 and is not entered in byId; apply finds it again through its inserted map. */
static Node *
copy(Tree &t, const Node *src, bool whole)
{
	Node	   *x = t.make();

	x->kind = src->kind;
	x->text = src->text;
	x->op = src->op;
	x->leaf = src->leaf;
	if (whole)
		for (Node *k : src->kids)
		{
			Node	   *c = copy(t, k, true);

			c->at = x;
			x->kids.push_back(c);
		}
	return x;
}

static void
detach(Node *x)
{
	Node	   *p = x->at;

	if (!p)
		return;
	p->kids.erase(std::remove(p->kids.begin(), p->kids.end(), x), p->kids.end());
	for (auto it = p->placed.begin(); it != p->placed.end();)
		it = it->second == x ? p->placed.erase(it) : std::next(it);
	x->at = nullptr;
}

/* Each index takes its placed node if there is one, otherwise the next remaining child: kids A, C
   with B placed at 1 give A, B, C. With B placed at 5 instead, index 2 has nothing to take and the
   result is an error. */
static std::string
finish(Node *x)
{
	size_t		count = x->kids.size() + x->placed.size();
	std::vector<Node *> final;
	size_t		s = 0;

	for (size_t i = 0; i < count; i++)
	{
		auto		it = x->placed.find((int) i);

		if (it != x->placed.end())
			final.push_back(it->second);
		else if (s < x->kids.size())
			final.push_back(x->kids[s++]);
		else
			return "a place past the end of the children of a " + x->kind;
	}
	x->kids = final;
	x->placed.clear();
	for (Node *k : final)
	{
		std::string e = finish(k);

		if (!e.empty())
			return e;
	}
	return "";
}

static std::string
same(const Node *a, const Node *b, const std::string &path)
{
	if (a->kind != b->kind)
		return path + ": kind " + a->kind + " against " + b->kind;
	if (a->leaf && a->text != b->text)
		return path + ": text '" + a->text + "' against '" + b->text + "'";
	if (a->op != b->op)
		return path + ": operator '" + a->op + "' against '" + b->op + "'";
	if (a->kids.size() != b->kids.size())
		return path + ": " + std::to_string(a->kids.size()) + " children against "
			+ std::to_string(b->kids.size());
	for (size_t i = 0; i < a->kids.size(); i++)
	{
		std::string e = same(a->kids[i], b->kids[i], path + "/" + b->kids[i]->kind + "[" + std::to_string(i) + "]");

		if (!e.empty())
			return e;
	}
	return "";
}

static std::string
apply(const Rows &oldTree, const Rows &newTree, const Rows &diff, const Rows &mapping)
{
	Tree		o, n;
	std::map<int, int> newToOld;
	std::map<int, Node *> inserted;

	readTree(o, oldTree);
	readTree(n, newTree);
	for (auto &m : mapping)
		newToOld[std::stoi(m[1])] = std::stoi(m[0]);
	/* Rows run in the order given; their number serves only the messages. */
	for (auto &r : diff)
	{
		const std::string &action = r[1];
		std::string what = "row " + r[0] + " (" + action + " " + r[2] + ")";
		Node	   *x = nullptr;

		if (action == "insert")
		{
			auto		it = n.byId.find(std::stoi(r[4]));

			if (it == n.byId.end())
				return what + ": no list-tree node " + r[4] + " in the new tree";

			Node	   *src = it->second;
			int			link = src->item ? 1 : 0;
			int			nodes = std::stoi(r[7]);
			/* An item's count includes the link that carries it. For an interior item of size 4,
			   nodes 5 means the whole subtree and 2 means the node alone, whose children must come
			   from other rows. */
			bool		whole = src->leaf || nodes - link > 1;

			if (nodes != (whole ? src->size : 1) + link)
				return what + ": nodes " + r[7] + " for a subtree of " + std::to_string(src->size);
			x = copy(o, src, whole);
			inserted[src->id] = x;
		}
		else
		{
			auto		it = o.byId.find(std::stoi(r[3]));

			if (it == o.byId.end())
				return what + ": no list-tree node " + r[3] + " in the old tree";
			x = it->second;
			if (!x->at)
				return what + ": node " + r[3] + " is no longer in the tree";
			/* An update is exempt because it may give a leaf a new kind. */
			if (x->kind != r[2] && action != "update")
				return what + ": node " + r[3] + " is a " + x->kind;
		}
		if (action == "delete")
		{
			int			link = x->item ? 1 : 0;
			int			nodes = std::stoi(r[7]);

			/* A node deleted alone must have lost its children to earlier rows. */
			if (nodes - link == 1 && !x->leaf && (!x->kids.empty() || !x->placed.empty()))
				return what + ": children left below a node deleted alone";
			if (nodes - link != 1 && nodes != x->size + link)
				return what + ": nodes " + r[7] + " for a subtree of " + std::to_string(x->size);
			detach(x);
			continue;
		}
		if (action == "update")
		{
			auto		it = n.byId.find(std::stoi(r[4]));

			if (it == n.byId.end())
				return what + ": no list-tree node " + r[4] + " in the new tree";
			if (x->leaf)
			{
				x->text = r[8];
				x->kind = r[2];
			}
			else
				x->op = it->second->op;
			continue;
		}
		if (action != "insert" && action != "move")
			return what + ": unknown action";

		Node	   *p = nullptr;

		if (r[5] == "<null>")
			p = o.root;
		else
		{
			int			id = std::stoi(r[5]);

			/* The parent is named by its new id, so it is either a node inserted by an earlier row
			   or the old partner from the mapping. */
			if (inserted.count(id))
				p = inserted[id];
			else if (newToOld.count(id) && o.byId.count(newToOld[id]))
				p = o.byId[newToOld[id]];
		}
		if (!p)
			return what + ": no node stands for the new parent " + r[5];

		int			place = std::stoi(r[6]);

		/* Detaching comes before the place check, so a node moved again under the same parent does
		   not collide with itself. */
		detach(x);
		if (p->placed.count(place))
			return what + ": place " + r[6] + " taken";
		p->placed[place] = x;
		x->at = p;
	}

	std::string e = finish(o.root);

	return e.empty() ? same(o.root, n.root, "") : e;
}

}								/* namespace diffapply */

#endif							/* QUARVEL_FUZZ_DIFFAPPLY_H */
