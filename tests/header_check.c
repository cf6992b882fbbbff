/* The public header stands alone as strict C99. */
#include <vantrix.h>

int vantrix_header_check(void);

int vantrix_header_check(void)
{
    TOSDateTime dt = {1970, 1, 1, 4, 0, 0, 0};
    return (int)sizeof(TOSThreadParam) + dt.wYear;
}
