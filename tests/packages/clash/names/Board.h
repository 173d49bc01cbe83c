/*
 * Declares the checks that main runs, three of them through RunGuarded.
 */
#pragma once

void ReadUnconnected();
void MisspelledUID();
void OwnNamesBesideTheLibrary();
void OtherNamespacesException();
