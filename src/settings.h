/*
 * settings.h
 *    The module's settings (quarvel.*), defined when the module is loaded.
 */
#ifndef QUARVEL_SETTINGS_H
#define QUARVEL_SETTINGS_H

/* quarvel.max_text_size: the longest source text the cycle collects, in bytes */
extern int	maxTextSize;

/* quarvel.echo: whether parse writes to the server's standard output and error */
extern bool echoOutput;

#endif							/* QUARVEL_SETTINGS_H */
