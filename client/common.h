/*
 * common.h
 *    What quarvel-tree's files share (client/common.cpp).
 */
#ifndef QUARVEL_CLIENT_COMMON_H
#define QUARVEL_CLIENT_COMMON_H

#include <string>

/* Folds a multi-line message into one line. */
std::string oneLine(const char *message);

/* The whole of file name ("-": standard input) into text; false and why in error. */
bool		readSource(const std::string &name, std::string *text, std::string *error);

/* The line and column a parse_check message names (0 when it names none). */
void		messagePosition(const std::string &message, int *line, int *col);

/* A server's integer column. */
int			toInt(const char *value);

#endif
