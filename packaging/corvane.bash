# bash completion for corvane                                   -*- shell-script -*-
#
# Written from corvane's command table and flag sets. Everything is offline: the only values
# completed are read from local files (the current cluster from the configuration, the stored
# bindings from <config dir>/services/<cluster>/).

# The configuration file, located as corvane locates it.
_corvane_config_path()
{
    if [[ -n ${CORVANE_CONFIG-} ]]; then
        printf '%s\n' "$CORVANE_CONFIG"
    elif [[ -n ${HOME-} ]]; then
        printf '%s\n' "$HOME/.corvane/corvane.json"
    else
        printf '%s\n' ".corvane.json"
    fi
}

# The current cluster: the value of the "cluster" key of the configuration, if any.
_corvane_current_cluster()
{
    local config
    config=$(_corvane_config_path)
    [[ -r $config ]] || return 0
    sed -n 's/^[[:space:]]*"[Cc][Ll][Uu][Ss][Tt][Ee][Rr]"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p' \
        "$config" 2>/dev/null | head -n 1
}

# Service names with a stored binding for the current cluster.
_corvane_stored_bindings()
{
    local cluster config dir f
    cluster=$(_corvane_current_cluster)
    [[ -n $cluster && $cluster != */* && $cluster != . && $cluster != .. ]] || return 0
    config=$(_corvane_config_path)
    dir=$(dirname -- "$config")/services/$cluster
    [[ -d $dir ]] || return 0
    for f in "$dir"/*.json; do
        [[ -f $f ]] || continue
        f=${f##*/}
        printf '%s\n' "${f%.json}"
    done
}

_corvane()
{
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    COMPREPLY=()

    local commands="init cluster stdio forward env service deploy status version mcp sandbox exec cp help log"

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-h --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return 0
    fi

    local command=${words[1]} sub=""
    ((cword > 2)) && sub=${words[2]}

    # Flags that take a value: offer nothing for the value itself, except a port number hint.
    case $prev in
        --app-url | -app-url | --token | -token | --name | -name | --sandbox | -sandbox | \
            --cluster | -cluster | --local | -local | --ttl | -ttl | --session | -session | \
            --timeout | -timeout | --dir | -dir | -n | --since | -since | --tool | -tool)
            if [[ $command == deploy && ($prev == --cluster || $prev == -cluster) ]]; then
                COMPREPLY=($(compgen -W "$(_corvane_current_cluster)" -- "$cur"))
            fi
            return 0
            ;;
    esac

    case $command in
        init)
            COMPREPLY=($(compgen -W "--app-url --token --name --help" -- "$cur"))
            ;;
        cluster)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W "current use ls" -- "$cur"))
            elif [[ $sub == use ]] && ((cword == 3)); then
                # Only the current cluster is known without asking the broker.
                COMPREPLY=($(compgen -W "$(_corvane_current_cluster)" -- "$cur"))
            fi
            ;;
        forward)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--local --help" -- "$cur"))
            fi
            ;;
        stdio)
            if [[ $prev == --allow-dir || $prev == -allow-dir ]]; then
                COMPREPLY=($(compgen -d -- "$cur"))
            elif [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--allow-dir" -- "$cur"))
            fi
            ;;
        sandbox)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W "ls create rm" -- "$cur"))
            elif [[ $cur == -* ]]; then
                case $sub in
                    ls) COMPREPLY=($(compgen -W "--json --help" -- "$cur")) ;;
                    create) COMPREPLY=($(compgen -W "--ttl --help" -- "$cur")) ;;
                    rm) COMPREPLY=($(compgen -W "--all --yes --help" -- "$cur")) ;;
                esac
            fi
            ;;
        exec)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--dir --session --timeout --" -- "$cur"))
            fi
            ;;
        cp)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "-r" -- "$cur"))
            elif [[ $cur != *:* ]]; then
                # Sandbox paths are not known offline; local ones are.
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        env)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W "set list" -- "$cur"))
            elif [[ $cur == -* ]]; then
                case $sub in
                    set | list) COMPREPLY=($(compgen -W "--sandbox --help" -- "$cur")) ;;
                esac
            fi
            ;;
        service)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W "list bind binds unbind" -- "$cur"))
            elif [[ $sub == bind && $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--sandbox --from-env --help" -- "$cur"))
            elif [[ $sub == unbind ]] && ((cword == 3)); then
                COMPREPLY=($(compgen -W "$(_corvane_stored_bindings)" -- "$cur"))
            fi
            ;;
        deploy)
            COMPREPLY=($(compgen -W "--sandbox --cluster --help" -- "$cur"))
            ;;
        log)
            COMPREPLY=($(compgen -W "-n -f --since --tool --sandbox --json --help" -- "$cur"))
            ;;
        mcp)
            if ((cword == 2)); then
                COMPREPLY=($(compgen -W "config" -- "$cur"))
            elif [[ $sub == config ]]; then
                if [[ $prev == --allow-dir || $prev == -allow-dir ]]; then
                    COMPREPLY=($(compgen -d -- "$cur"))
                elif [[ $cur == -* ]]; then
                    COMPREPLY=($(compgen -W "--write --allow-dir --help" -- "$cur"))
                else
                    COMPREPLY=($(compgen -W "claude-desktop cursor vscode claude-code gemini" -- "$cur"))
                fi
            fi
            ;;
    esac
    return 0
}

# zeq is the same program under the name its hints use.
complete -F _corvane corvane zeq

# ex: filetype=sh
