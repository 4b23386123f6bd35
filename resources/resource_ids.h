// Numbers of the Windows edition's resources, shared by the resource script and the code.
#pragma once

#define BRIMVALE_ICON_GROUP 102
// The page the browser shows in place of one that cannot be loaded (resource type "HTML").
#define BRIMVALE_UNREACHABLE_PAGE 200
