/*
 * Creates the single relay object on the first call and never deletes it, so that a late request
 * still finds it.
 */
#include "rebootrequest.h"

RebootRequest* RebootRequest::instance()
{
    static RebootRequest* request = new RebootRequest;
    return request;
}
