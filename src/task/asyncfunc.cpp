/*
 * Builds jobs without a Qt parent, leaving their deletion to ASyncRun.
 */
#include "asyncfunc.h"

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

ASyncFunc::~ASyncFunc() = default;
