// A program that includes C headers defining TRUE, FALSE and min/max-style
// macros before the library's headers must still compile: the headers must
// not spell those names in a way the macros break.
#define TRUE 1
#define FALSE 0
#define MIN(a, b) ((a) < (b) ? (a) : (b))
#define MAX(a, b) ((a) > (b) ? (a) : (b))
#define min(a, b) MIN(a, b)
#define max(a, b) MAX(a, b)

#include <quorvex/CRequest.h>
#include <quorvex/ErrorText.h>
#include <quorvex/ResultCodes.h>
#include <quorvex/base/error.h>
#include <quorvex/base/wintypes.h>
#include <quorvex/msg/asn1.h>
#include <quorvex/msg/blob.h>
#include <quorvex/msg/datetime.h>
#include <quorvex/msg/ocsp.h>
#include <quorvex/msg/ocsp_ext.h>
#include <quorvex/platform/crypt.h>

int QuorvexMacroConsumer()
{
    Velkaro::BOOL ok = TRUE;
    return ok == FALSE ? 1 : MAX(0, MIN(1, 2));
}
