# bash completion for kivanectl. The names come from kivanectl itself
# (--list-methods, --list-params, --list-values), so they follow its table.

_kivanectl() {
	local line cur i word method="" mi=0 skip=""
	# The whole word under the cursor, '=' and ':' included (both are in
	# COMP_WORDBREAKS, so COMP_WORDS splits key=value apart).
	line=${COMP_LINE:0:COMP_POINT}
	cur=${line##*[[:space:]]}
	local words
	read -r -a words <<<"$line"
	[[ $line == *[[:space:]] ]] && words+=("")

	# The first word that is neither an option nor an option's argument is the method.
	for ((i = 1; i < ${#words[@]} - 1; i++)); do
		word=${words[i]}
		if [[ -n $skip ]]; then
			skip=""
			continue
		fi
		case $word in
		--socket | --raw) skip=1 ;;
		-*) ;;
		*)
			method=$word
			mi=$i
			break
			;;
		esac
	done

	local prev=""
	((${#words[@]} > 1)) && prev=${words[${#words[@]} - 2]}
	case $prev in
	--socket)
		compopt -o filenames 2>/dev/null
		mapfile -t COMPREPLY < <(compgen -f -- "$cur")
		return
		;;
	--raw) return ;;
	esac

	if [[ $cur == -* ]]; then
		mapfile -t COMPREPLY < <(compgen -W '--socket --json --raw --help --version' -- "$cur")
		return
	fi

	if [[ -z $method ]]; then
		mapfile -t COMPREPLY < <(compgen -W "$(kivanectl --list-methods 2>/dev/null)" -- "$cur")
		return
	fi

	if [[ $method == help ]]; then
		# help takes one method.
		((${#words[@]} - 1 > mi + 1)) && return
		mapfile -t COMPREPLY < <(compgen -W "$(kivanectl --list-methods 2>/dev/null)" -- "$cur")
		return
	fi

	if [[ $cur == *=* ]]; then
		# A value: the choices the table names, completed after the '='
		# (bash replaces only what follows the last word break).
		local key=${cur%%=*}
		key=${key%:}
		local value=${cur#*=}
		mapfile -t COMPREPLY < <(compgen -W "$(kivanectl --list-values "$method" "$key" 2>/dev/null)" -- "$value")
		return
	fi

	local params p
	params=$(kivanectl --list-params "$method" 2>/dev/null)
	COMPREPLY=()
	for p in $params; do
		[[ $p == "$cur"* ]] && COMPREPLY+=("$p=")
	done
	compopt -o nospace 2>/dev/null
}

complete -F _kivanectl kivanectl
