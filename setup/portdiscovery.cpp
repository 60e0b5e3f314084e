/*
 * ListSerialPorts here only empties the list, so no port is reported.
 */
#include "setup/portdiscovery.h"

void ListSerialPorts(std::vector<PortListEntry>& list) { list.clear(); }
