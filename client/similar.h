/*
 * similar.h
 *    quarvel-tree --similar: the pairs of files whose programs are alike,
 *    as lines or (--format=html) as one page that shows each pair side by
 *    side with their shared fragments lit (client/similar.cpp).
 */
#ifndef QUARVEL_SIMILAR_H
#define QUARVEL_SIMILAR_H

#include <string>
#include <vector>

/*
 * Reads each file's shingles (parse_shingles) on one connection to connstr
 * and writes every pair whose similarity reaches threshold (null: the
 * server's quarvel.similarity_threshold), most similar first, as
 * "SIMILARITY FILE_A FILE_B" lines or, with html, as a page with each
 * pair's similar_fragments.  A rejected file is reported on standard error
 * and left out.  Returns the client's exit status: 0 some pair reached the
 * threshold, 1 none did, 2 any error.
 */
int			similarFiles(const char *connstr, const std::vector<std::string> &files,
						 const char *threshold, bool html);

#endif
