# Included by the release scripts: epoch = SOURCE_DATE_EPOCH when set, else the time of the
# commit in SOURCE, else 1980-01-01 (the first time a zip entry can hold).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
    if(git_failed OR NOT epoch)
        set(epoch 315532800)
    endif()
endif()
