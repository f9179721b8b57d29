// Identifiers shared by the resource script and the code.
#pragma once

#define IDD_MAIN 1

// The program's icon: the lowest id, so it is the first group, the one Explorer shows.
#define IDI_QUARN 1

#define IDS_MAKER_TEXT   1
#define IDS_PRODUCT_TEXT 2
#define IDS_COLUMNS      4

#define IDC_PORTS  10
#define IDC_PARAMS 11
#define IDC_VALUES 12
#define IDC_DEVICE 13
